// PNG through libpng's full interface, so that its chunk limits can be set:
// the simplified interface takes a buffer of whatever size a text or profile
// chunk declares. setjmp is confined to functions that own no C++ objects.
#include "png_codec.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace brisvane {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

PngError unreadable(std::string detail) {
  return PngError{PngRefusal::Unreadable, std::move(detail)};
}
PngError too_large(std::string detail) {
  return PngError{PngRefusal::TooLarge, std::move(detail)};
}

// The state libpng's callbacks share with the decoder. Plain data only: it
// lives across setjmp/longjmp.
struct ReadState {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  char message[160] = {};
};

void on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<ReadState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message ? message : "error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
  if (length > state->size - state->pos) png_error(png, "read beyond end of data");
  std::memcpy(out, state->data + state->pos, length);
  state->pos += length;
}

// Reads the header and then every row into `pixels` (height rows of
// width * 4 bytes). False with state.message set on any libpng error.
// `pixels` is only written after the header matched `width` and `height`.
bool read_rgba(png_structp png, png_infop info, ReadState& state, std::uint32_t width,
               std::uint32_t height, png_bytep pixels) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &state, read_from_memory);
  png_set_user_limits(png, width, height);
  png_set_chunk_malloc_max(png, kMaxPngSideChunkBytes);
  // Only the pixels are used. libpng would inflate every text chunk it
  // meets (up to the chunk limit each) and keep it until the read ends, so
  // every ancillary chunk, known to libpng or not, is skipped unread; -1
  // keeps IHDR, PLTE, tRNS, IDAT and IEND, all that the transforms below
  // use (no gamma or colour conversion is asked for, so gAMA, cHRM, sRGB
  // and iCCP would change nothing).
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  // And none of them may be kept should one get through: 1 is libpng's
  // "no room at all" (0 would be no limit).
  png_set_chunk_cache_max(png, 1);
  png_read_info(png, info);
  if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height) {
    std::snprintf(state.message, sizeof state.message, "the header changed");
    return false;
  }
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  png_set_expand(png);  // palette to RGB, low-depth grey to 8 bits, tRNS to alpha
  if (depth == 16) png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(color & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t stride = std::size_t{width} * 4;
  if (png_get_rowbytes(png, info) != stride) {
    std::snprintf(state.message, sizeof state.message, "unexpected row layout");
    return false;
  }
  // Row by row, as png_read_image would, but without its table of row
  // pointers: eight bytes a row is twice the pixels of an image one pixel
  // wide. An interlaced image is read in passes over the same rows.
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) png_read_row(png, pixels + y * stride, nullptr);
  }
  return true;
}

}  // namespace

bool looks_like_png(ByteSpan data) {
  return data.size() >= 8 && png_sig_cmp(data.data(), 0, 8) == 0;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, PngError> inspect_png(
    ByteSpan data, std::uint64_t max_pixels, PngSource source) {
  if (!looks_like_png(data)) return std::unexpected(unreadable("not a PNG file"));
  std::size_t pos = 8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool header = false;
  while (pos < data.size()) {
    if (data.size() - pos < 12) return std::unexpected(unreadable("a chunk is cut short"));
    const std::uint32_t length = be32(data.data() + pos);
    const std::uint8_t* type = data.data() + pos + 4;
    if (length > 0x7fffffffu || length > data.size() - pos - 12) {
      return std::unexpected(unreadable("a chunk declares more than the file holds"));
    }
    const bool image_data = std::memcmp(type, "IDAT", 4) == 0;
    if (!image_data && length > kMaxPngSideChunkBytes) {
      return std::unexpected(unreadable("a chunk is larger than allowed"));
    }
    if (!header) {
      if (std::memcmp(type, "IHDR", 4) != 0 || length != 13) {
        return std::unexpected(unreadable("the header does not come first"));
      }
      width = be32(data.data() + pos + 8);
      height = be32(data.data() + pos + 12);
      header = true;
    }
    pos += std::size_t{length} + 12;
    if (std::memcmp(type, "IEND", 4) == 0) break;
  }
  if (!header) return std::unexpected(unreadable("no header"));
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels == 0) return std::unexpected(unreadable("the image has no pixels"));
  if (width > kMaxImageSide || height > kMaxImageSide) {
    return std::unexpected(too_large("a side of the image is longer than allowed"));
  }
  if (pixels > max_pixels) return std::unexpected(too_large("the image declares too many pixels"));
  // Four bytes a pixel against the bound, compared without multiplying the
  // pixel count, which must not wrap whatever cap a caller passed.
  if (source == PngSource::Received &&
      pixels > (kPngProportionSlack + kPngProportion * std::uint64_t{data.size()}) / 4) {
    return std::unexpected(too_large("the pixels are out of proportion to the file's size"));
  }
  return std::pair{width, height};
}

std::expected<Image, PngError> decode_png(ByteSpan data, std::uint64_t max_pixels,
                                          PngSource source) {
  auto shape = inspect_png(data, max_pixels, source);
  if (!shape) return std::unexpected(shape.error());
  const auto [width, height] = *shape;

  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::unexpected(unreadable("no memory for the decoder"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(unreadable("no memory for the decoder"));
  }
  ReadState state;
  state.data = data.data();
  state.size = data.size();
  png_set_error_fn(png, &state, on_error, on_warning);

  Image out;
  out.width = width;
  out.height = height;
  out.rgba.resize(std::size_t{width} * height * 4);

  const bool ok = read_rgba(png, info, state, width, height, out.rgba.data());
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::unexpected(unreadable(std::string("bad PNG: ") + state.message));
  return out;
}

std::optional<Bytes> encode_png(const Image& image) {
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (pixels == 0 || image.rgba.size() != pixels * 4) return std::nullopt;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  bool measured =
      png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr) && size != 0;
  png_image_free(&png);
  if (!measured) return std::nullopt;
  Bytes out(size);
  bool written = png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr);
  png_image_free(&png);
  if (!written) return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace brisvane
