// Images for the clipboard tests: solid and patterned pixels, PNG files made
// in two different ways, and a PNG that only declares a huge size.
#pragma once

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <string>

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
inline Bytes declared_size_png(std::uint32_t w, std::uint32_t h) {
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
  put_chunk(out, "IEND", {});
  return out;
}

}  // namespace brisvane::testing
