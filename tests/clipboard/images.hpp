// Images for the clipboard tests: solid and patterned pixels, PNG files made
// in two different ways, PNGs that only declare a huge size, and the PNG
// files kept in data/.
#pragma once

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "clip.hpp"
#include "png_codec.hpp"

namespace brisvane::testing {

inline Image solid_image(std::uint32_t w, std::uint32_t h, std::uint32_t rgba = 0xff0000ff) {
  Image image{w, h, Bytes(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = static_cast<std::uint8_t>(rgba >> 24);
    image.rgba[i + 1] = static_cast<std::uint8_t>(rgba >> 16);
    image.rgba[i + 2] = static_cast<std::uint8_t>(rgba >> 8);
    image.rgba[i + 3] = static_cast<std::uint8_t>(rgba);
  }
  return image;
}

// Opaque pixels that differ from each other.
inline Image pattern_image(std::uint32_t w, std::uint32_t h) {
  Image image{w, h, Bytes(std::size_t{w} * h * 4)};
  for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
    image.rgba[p * 4] = static_cast<std::uint8_t>(p * 7);
    image.rgba[p * 4 + 1] = static_cast<std::uint8_t>(p / 3);
    image.rgba[p * 4 + 2] = static_cast<std::uint8_t>(255 - p);
    image.rgba[p * 4 + 3] = 255;
  }
  return image;
}

inline Bytes png_of(const Image& image) {
  return encode_png(image).value();
}

// The same opaque pixels stored as 8-bit RGB (another file, same picture).
inline Bytes rgb_png_of(const Image& image) {
  Bytes rgb;
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    rgb.insert(rgb.end(), image.rgba.begin() + i, image.rgba.begin() + i + 3);
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&png, nullptr, &size, 0, rgb.data(), 0, nullptr);
  Bytes out(size);
  png_image_write_to_memory(&png, out.data(), &size, 0, rgb.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// The same pixels as an Adam7-interlaced RGBA PNG.
inline Bytes interlaced_png_of(const Image& image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes out;
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* to = static_cast<Bytes*>(png_get_io_ptr(p));
        to->insert(to->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(image.rgba.data()) + std::size_t{y} * image.width * 4;
  }
  png_write_image(png, rows.data());  // every pass of the interlacing
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline void put_chunk(Bytes& out, const char* type, const Bytes& data) {
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  be32(static_cast<std::uint32_t>(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  be32(static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// A small, well-formed PNG header declaring w x h RGBA pixels, followed by a
// few bytes of image data: decoding it in full would take w*h*4 bytes.
// `padding` adds that many bytes of image data that is never reached, so
// that the file is large enough for the proportion rule and only its
// dimensions decide.
inline Bytes declared_size_png(std::uint32_t w, std::uint32_t h, std::size_t padding = 0) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  for (std::uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  }
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
  put_chunk(out, "IHDR", ihdr);
  Bytes zeros(4096, 0);
  Bytes idat(compressBound(zeros.size()));
  uLongf len = idat.size();
  compress(idat.data(), &len, zeros.data(), zeros.size());
  idat.resize(len);
  put_chunk(out, "IDAT", idat);
  if (padding > 0) put_chunk(out, "IDAT", Bytes(padding, 0));
  put_chunk(out, "IEND", {});
  return out;
}

// A valid 8-bit w x h PNG of `colour_type` (0 grey, 2 RGB) with `channels`
// bytes a pixel, whose row y (without its filter byte) `fill_row` writes.
// Compressed row by row, so that building it never holds all the pixels.
inline Bytes png_from_rows(std::uint32_t w, std::uint32_t h, std::uint8_t colour_type,
                           std::size_t channels, int level,
                           const std::function<void(std::uint32_t y, std::uint8_t* row)>& fill_row) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  for (std::uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  }
  ihdr.insert(ihdr.end(), {8, colour_type, 0, 0, 0});  // no interlace
  put_chunk(out, "IHDR", ihdr);
  z_stream z{};
  deflateInit(&z, level);
  Bytes row(std::size_t{w} * channels + 1, 0);  // row[0] = 0: no filter
  Bytes idat;
  Bytes buffer(1 << 16);
  for (std::uint32_t y = 0; y <= h; ++y) {
    const bool last = y == h;
    if (!last) fill_row(y, row.data() + 1);
    z.next_in = last ? nullptr : row.data();
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    int rc = Z_OK;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.insert(idat.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  put_chunk(out, "IDAT", idat);
  put_chunk(out, "IEND", {});
  return out;
}

// A valid w x h image of one grey: 8192 x 8192 takes about 70 KB as a file
// and 256 MiB as RGBA.
inline Bytes solid_grey_png(std::uint32_t w, std::uint32_t h) {
  return png_from_rows(w, h, 0, 1, 9,
                       [w](std::uint32_t, std::uint8_t* row) { std::fill_n(row, w, 0x80); });
}

// The colour of pixel (x, y) of gradient_png.
inline std::array<std::uint8_t, 3> gradient_pixel(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
          static_cast<std::uint8_t>(x + y)};
}

// A valid w x h RGB image of gradients: every pixel differs from its
// neighbours, yet each row repeats every 256 pixels, so a large one (an 8K
// screen) is a small file and quick to build.
inline Bytes gradient_png(std::uint32_t w, std::uint32_t h) {
  return png_from_rows(w, h, 2, 3, 1, [w](std::uint32_t y, std::uint8_t* row) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto px = gradient_pixel(x, y);
      std::copy(px.begin(), px.end(), row + std::size_t{x} * 3);
    }
  });
}

#ifdef BRISVANE_CLIPBOARD_TEST_DATA
// A PNG file of data/ (the shapes kept as they were found); empty when it
// cannot be read.
inline Bytes data_png(const std::string& name) {
  std::ifstream in(std::string(BRISVANE_CLIPBOARD_TEST_DATA) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
#endif

// A 1 x 1 RGBA header followed by the start of a chunk that declares
// `length` bytes of international text and holds four.
inline Bytes lying_chunk_png(std::uint32_t length, const char* type = "iTXt") {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  put_chunk(out, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0});
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(length >> s));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), {'a', 'b', 'c', 'd'});
  return out;
}

// A valid 1 x 1 image carrying a text chunk of `text_bytes` bytes before its
// pixels.
inline Bytes png_with_text_chunk(std::size_t text_bytes) {
  const Bytes plain = png_of(solid_image(1, 1));
  Bytes out(plain.begin(), plain.begin() + 33);  // signature and IHDR
  Bytes text(text_bytes, 'x');
  const char keyword[] = "Comment";
  std::copy(keyword, keyword + sizeof keyword, text.begin());  // keyword and its NUL
  put_chunk(out, "tEXt", text);
  out.insert(out.end(), plain.begin() + 33, plain.end());
  return out;
}

// A w x h grey (colour type 0) or palette (3) PNG of `depth`-bit samples,
// written by libpng row by row as image editors write such files; sample
// (x, y) is sample(x, y). A palette image takes `palette` (RGBA; an alpha
// other than 255 goes into a tRNS chunk). Also gives the picture: the RGBA
// pixels a decoder must make of it.
struct FewColours {
  Bytes png;
  Image picture;
};
inline FewColours few_colours_png(std::uint32_t w, std::uint32_t h, int depth, int colour_type,
                                  const std::vector<std::array<std::uint8_t, 4>>& palette,
                                  const std::function<std::uint8_t(std::uint32_t x, std::uint32_t y)>&
                                      sample) {
  FewColours out{{}, Image{w, h, Bytes(std::size_t{w} * h * 4)}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out.png,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* to = static_cast<Bytes*>(png_get_io_ptr(p));
        to->insert(to->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, depth, colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  if (colour_type == PNG_COLOR_TYPE_PALETTE) {
    std::vector<png_color> colours;
    std::vector<png_byte> alpha;
    for (const auto& c : palette) {
      colours.push_back({c[0], c[1], c[2]});
      alpha.push_back(c[3]);
    }
    png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    while (!alpha.empty() && alpha.back() == 255) alpha.pop_back();
    if (!alpha.empty()) png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
  }
  png_write_info(png, info);
  const int max_sample = (1 << depth) - 1;
  Bytes row((std::size_t{w} * depth + 7) / 8);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::fill(row.begin(), row.end(), 0);
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t v = sample(x, y);
      const std::size_t bit = std::size_t{x} * depth;
      row[bit / 8] |= static_cast<std::uint8_t>(v << (8 - depth - bit % 8));
      std::uint8_t* px = out.picture.rgba.data() + (std::size_t{y} * w + x) * 4;
      if (colour_type == PNG_COLOR_TYPE_PALETTE) {
        std::copy(palette[v].begin(), palette[v].end(), px);
      } else {
        const auto grey = static_cast<std::uint8_t>(v * 255 / max_sample);
        px[0] = px[1] = px[2] = grey;
        px[3] = 255;
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// `png` with `count` copies of a chunk put between its header and the rest.
inline Bytes with_chunks_after_header(const Bytes& png, const char* type, const Bytes& body,
                                      int count) {
  Bytes out(png.begin(), png.begin() + 33);  // signature and IHDR
  for (int i = 0; i < count; ++i) put_chunk(out, type, body);
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

// The body of a zTXt chunk whose text, `text_bytes` of one letter, takes
// about a thousandth of that compressed.
inline Bytes ztxt_body(std::size_t text_bytes) {
  const char keyword[] = "Comment";
  Bytes body(keyword, keyword + sizeof keyword);  // keyword and its NUL
  body.push_back(0);                              // deflate
  const Bytes text(text_bytes, 'x');
  Bytes packed(compressBound(text.size()));
  uLongf len = packed.size();
  compress2(packed.data(), &len, text.data(), text.size(), 9);
  body.insert(body.end(), packed.begin(), packed.begin() + len);
  return body;
}

}  // namespace brisvane::testing
