// PNG decoding and encoding for clipboard images (libpng). Both are slow for
// large images: call them on a worker thread, never on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "clip.hpp"
#include "lib/bytes.hpp"

namespace brisvane {

// True when `data` begins with the PNG signature.
bool looks_like_png(ByteSpan data);

// Why a PNG is refused.
enum class PngRefusal {
  Unreadable,  // not a PNG, damaged, or a chunk that lies about its size
  TooLarge,    // well-formed, but its pixels would take too much memory
};

struct PngError {
  PngRefusal kind = PngRefusal::Unreadable;
  std::string detail;  // for logs
};

// Largest chunk other than image data that is accepted (text, colour
// profile, unknown chunks); libpng would take a buffer of the declared size.
inline constexpr std::size_t kMaxPngSideChunkBytes = std::size_t{1} << 20;
// The decoded pixels of a received file may take at most this much more
// than the file itself (plus kPngProportionSlack): a file whose pixels would
// be out of all proportion to its size is refused, whatever its dimensions.
// Compression gains at most about 1032 times, so any RGB or RGBA file stays
// within it; only a grey or palette image of (nearly) one colour can go
// beyond, and such an image copied here is sent as RGBA.
inline constexpr std::uint64_t kPngProportion = 2048;
inline constexpr std::uint64_t kPngProportionSlack = std::uint64_t{1} << 20;

// Where a PNG comes from, which decides whether the proportion rule applies.
enum class PngSource {
  // From another device: the file itself is what would be decoded, so it
  // must keep its pixels in proportion to its size.
  Received,
  // Copied on this device: what is sent is not this file but its RGBA
  // re-encoding, which always keeps the proportion. Only the side limit and
  // the pixel cap, which bound the memory decoding takes, apply.
  Copied,
};

// Checks a PNG file's structure without decoding it: the signature, every
// chunk's length against the bytes that follow it and, for chunks other
// than image data, against kMaxPngSideChunkBytes; the header's dimensions
// against kMaxImageSide, `max_pixels` and (for a received file) the file's
// size (kPngProportion). Cheap: nothing is allocated. Returns the width and
// height.
std::expected<std::pair<std::uint32_t, std::uint32_t>, PngError> inspect_png(
    ByteSpan data, std::uint64_t max_pixels = kMaxImagePixels,
    PngSource source = PngSource::Received);

// Decodes a PNG to RGBA. inspect_png runs first, so an image that declares
// too many pixels or lies about a chunk is refused before any pixel or chunk
// memory is taken; libpng is also held to the same chunk limit. Chunks the
// pixels do not need (text, metadata, profiles) are skipped unread, however
// many there are. Beyond the pixels themselves, decoding takes memory in
// proportion to one row only.
std::expected<Image, PngError> decode_png(ByteSpan data,
                                          std::uint64_t max_pixels = kMaxImagePixels,
                                          PngSource source = PngSource::Received);

// Encodes RGBA pixels as PNG with the encoder's default settings; nothing when
// the image is empty, inconsistent or the encoder fails.
std::optional<Bytes> encode_png(const Image& image);

}  // namespace brisvane
