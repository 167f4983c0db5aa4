// Reading what the user copied as a clip, and putting a received clip on the
// clipboard. Both run on worker threads: they block on the clipboard access
// and decode or encode images on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "access.hpp"
#include "clip.hpp"
#include "lib/clock.hpp"
#include "lib/locked.hpp"

namespace brisvane {

using SleepFn = std::function<void(std::chrono::milliseconds)>;

// Why a read gave no clip.
enum class NoClip {
  Nothing,        // nothing that may be sent: empty, private, unreadable, or no answer
  ImageTooLarge,  // an image refused for its size, as a receiver would refuse it
};

// An image refused for its size, as far as it can be told from another: the
// size of what the owner offered and a digest of its bytes (of its pixels
// when only the PNG made anew was too large; none when the owner's answer
// was too large to be taken at all).
struct RefusedImage {
  std::uint64_t size = 0;
  ClipDigest digest{};

  bool operator==(const RefusedImage&) const = default;
};

struct NoClipRead {
  NoClip why = NoClip::Nothing;
  RefusedImage image;  // ImageTooLarge: which image
};

using ReadResult = std::expected<ReadClip, NoClipRead>;

// The clipboard as a clip with its digest, or why there is none:
//  - nothing when a private marker target is offered;
//  - text (cut at its first NUL, invalid UTF-8 replaced by U+FFFD) wins over
//    an image; more than kMaxClipBytes of text gives nothing;
//  - with `include_images`, a PNG target is decoded within the side limit
//    and the pixel cap (decode_png of a copied PNG) and encoded anew as
//    RGBA. ImageTooLarge when decoding refuses it for its size, or when the
//    PNG offered or the one made anew is over kMaxClipBytes; any other
//    refusal gives nothing.
// An attempt fails when the target list is refused or the image cannot be
// hashed or encoded; it is repeated after `sleep(kReadRetryPause)`, at most
// kReadAttempts times in all. A request that timed out ends the read at once.
ReadResult read_clipboard(ClipboardAccess& access, bool include_images, const SleepFn& sleep);

// Text as it is put on the clipboard: invalid UTF-8 replaced by U+FFFD,
// CR LF turned into LF (a lone CR stays).
std::string text_for_clipboard(ByteSpan data);

// Puts a clip on the clipboard. A mime starting with "image/" is a PNG
// (decoded within decode_png's limits and encoded anew); anything else is
// text (text_for_clipboard). Before the clipboard is touched the guard is
// armed with the content's digest and now + kEchoWindow, so even a failed
// write arms it; a refused image returns before that. Errors:
// kUnreadableImage, kImageTooLarge, kClipboardUnavailable (no clipboard, or
// no answer in time), kClipboardLocked.
std::expected<void, std::string> write_clipboard(ClipboardAccess& access, Locked<ClipGuard>& guard,
                                                 const MonoClock& clock, std::string_view mime,
                                                 ByteSpan data);

}  // namespace brisvane
