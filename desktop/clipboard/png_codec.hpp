// PNG decoding and encoding for clipboard images (libpng). Both are slow for
// large images: call them on a worker thread, never on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "clip.hpp"
#include "lib/bytes.hpp"

namespace brisvane {

// True when `data` begins with the PNG signature.
bool looks_like_png(ByteSpan data);

// Decodes a PNG to RGBA. The header is read first: an image that declares
// more than `max_pixels` pixels, or none, is refused before any pixel memory
// is taken. The error text says why (for logs only).
std::expected<Image, std::string> decode_png(ByteSpan data,
                                             std::uint64_t max_pixels = kMaxImagePixels);

// Encodes RGBA pixels as PNG with the encoder's default settings; nothing when
// the image is empty, inconsistent or the encoder fails.
std::optional<Bytes> encode_png(const Image& image);

}  // namespace brisvane
