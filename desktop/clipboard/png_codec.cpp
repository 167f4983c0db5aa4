// PNG through libpng's simplified interface: no setjmp in our code, and the
// header (width and height) is known before the pixel buffer is allocated.
#include "png_codec.hpp"

#include <png.h>

#include <cstring>

namespace brisvane {

namespace {

// Frees libpng's state on every path.
struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
};

}  // namespace

bool looks_like_png(ByteSpan data) {
  return data.size() >= 8 && png_sig_cmp(data.data(), 0, 8) == 0;
}

std::expected<Image, std::string> decode_png(ByteSpan data, std::uint64_t max_pixels) {
  if (!looks_like_png(data)) return std::unexpected("not a PNG file");
  PngImage png;
  if (!png_image_begin_read_from_memory(&png.image, data.data(), data.size())) {
    return std::unexpected(std::string("bad PNG: ") + png.image.message);
  }
  const std::uint64_t pixels = std::uint64_t{png.image.width} * png.image.height;
  if (pixels == 0) return std::unexpected("the image has no pixels");
  if (pixels > max_pixels) return std::unexpected("the image declares too many pixels");

  png.image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = png.image.width;
  out.height = png.image.height;
  out.rgba.resize(static_cast<std::size_t>(pixels) * 4);
  if (!png_image_finish_read(&png.image, nullptr, out.rgba.data(), 0, nullptr)) {
    return std::unexpected(std::string("bad PNG: ") + png.image.message);
  }
  return out;
}

std::optional<Bytes> encode_png(const Image& image) {
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (pixels == 0 || image.rgba.size() != pixels * 4) return std::nullopt;
  PngImage png;
  png.image.width = image.width;
  png.image.height = image.height;
  png.image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (!png_image_write_to_memory(&png.image, nullptr, &size, 0, image.rgba.data(), 0, nullptr) ||
      size == 0) {
    return std::nullopt;
  }
  Bytes out(size);
  if (!png_image_write_to_memory(&png.image, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace brisvane
