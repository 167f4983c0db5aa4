// Clipboard content as the desktop and the engine pass it around, its digest,
// and the guard that keeps the watcher from sending our own writes back out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/bytes.hpp"
#include "lib/clock.hpp"
#include "lib/crypto.hpp"

namespace brisvane {

// "text/plain" with UTF-8 bytes, or "image/png" with the bytes of a PNG file.
struct Clip {
  std::string mime;
  Bytes data;

  bool operator==(const Clip&) const = default;
};

// Identifies clipboard content inside this process only (never sent anywhere).
using ClipDigest = Digest32;

// A clip read from the clipboard together with its digest.
struct ReadClip {
  Clip clip;
  ClipDigest digest{};
};

// Decoded pixels: 8-bit RGBA, rows top to bottom, no padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;

  bool operator==(const Image&) const = default;
};

// What the last read-for-sending or write was, and until when a clipboard
// change is taken as the echo of our own write.
struct ClipGuard {
  ClipDigest last_digest{};
  std::optional<MonoTime> ignore_until;
};

inline constexpr const char* kTextMime = "text/plain";
inline constexpr const char* kPngMime = "image/png";

// Largest text (UTF-8 bytes) or PNG that is read from the clipboard.
inline constexpr std::size_t kMaxClipBytes = 52428800;
// Images declaring more pixels are refused before they are decoded
// (128 MiB of RGBA). An 8K UHD screen (7680 x 4320, 33.2 million pixels)
// passes; images are decoded one at a time, so this bounds what decoding
// takes in all.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 25;
// Nor may a side be longer, whatever the pixel count: libpng writes no image
// wider or taller, so such an image could be read but never encoded again.
inline constexpr std::uint32_t kMaxImageSide = 1000000;
inline constexpr int kReadAttempts = 5;
inline constexpr std::chrono::milliseconds kReadRetryPause{60};
inline constexpr std::chrono::milliseconds kEchoWindow{800};

// Target names whose presence marks content that must not be read.
inline constexpr std::string_view kPrivateMarkers[] = {
    "ExcludeClipboardContentFromMonitorProcessing",
    "org.nspasteboard.ConcealedType",
    "x-kde-passwordManagerHint",
};

// Error texts of write_clipboard.
inline constexpr const char* kClipboardUnavailable = "the clipboard is not available";
inline constexpr const char* kUnreadableImage = "it is an unreadable image";
inline constexpr const char* kImageTooLarge = "the image is too large";
inline constexpr const char* kClipboardLocked = "another app has the clipboard locked";

// SHA-256 of the UTF-8 bytes.
ClipDigest text_digest(std::string_view utf8);

// SHA-256 over a tag, the width and height (32-bit big-endian) and the RGBA
// pixels, so that two images of one colour but different shapes differ.
// Nothing for an image without pixels or whose buffer does not match its size.
std::optional<ClipDigest> clipboard_image_digest(const Image& image);

// True when `mime` starts with "image/".
bool is_image_mime(std::string_view mime);

}  // namespace brisvane
