// Reading and writing clips through a ClipboardAccess.
#include "read_write.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "lib/crypto.hpp"
#include "lib/text.hpp"
#include "lib/threads.hpp"
#include "png_codec.hpp"

namespace brisvane {

namespace {

enum class TextEncoding { Utf8, Latin1 };

struct TextTarget {
  std::string_view name;
  TextEncoding encoding;
};

// In order of preference.
constexpr std::array<TextTarget, 4> kTextTargets{{
    {"UTF8_STRING", TextEncoding::Utf8},
    {"text/plain;charset=utf-8", TextEncoding::Utf8},
    {"STRING", TextEncoding::Latin1},
    {"text/plain", TextEncoding::Utf8},
}};

// Targets that carry PNG files, in order of preference.
constexpr std::array<std::string_view, 2> kPngTargets{"image/png", "image/x-png"};

bool offered(const std::vector<std::string>& targets, std::string_view name) {
  return std::find(targets.begin(), targets.end(), name) != targets.end();
}

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Texts of tens of MiB are common enough (logs, data) to skip the
// character-by-character check when every byte is ASCII.
bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

std::string text_from_bytes(const Bytes& bytes, TextEncoding encoding) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  raw = raw.substr(0, raw.find('\0'));
  if (is_ascii(raw)) return std::string(raw);
  return encoding == TextEncoding::Latin1 ? latin1_to_utf8(raw) : clean_utf8(raw);
}

Bytes bytes_of(const std::string& text) {
  Bytes out(text.size());
  if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
  return out;
}

// Images are decoded, encoded and written one at a time: each may take up to
// kMaxImagePixels * 4 bytes of pixels, and several arriving at once would
// otherwise take that many times as much.
std::mutex& image_lane() {
  static std::mutex lane;
  return lane;
}

bool ends_read(const AccessError& error) {
  return error.kind != AccessFailure::Refused;
}

enum class Outcome { Done, Retry };

struct Attempt {
  Outcome outcome = Outcome::Done;
  ReadResult result = std::unexpected(NoClipRead{});
};

Attempt done() {
  return {};
}
Attempt done(ReadClip clip) {
  return {Outcome::Done, std::move(clip)};
}
Attempt image_too_large(const std::string& detail, RefusedImage image) {
  log_line("clipboard: copied image refused: " + detail);
  return {Outcome::Done, std::unexpected(NoClipRead{NoClip::ImageTooLarge, image})};
}
// An image refused with its bytes at hand.
Attempt image_too_large(const std::string& detail, const Bytes& png) {
  return image_too_large(detail, RefusedImage{png.size(), sha256(png)});
}
Attempt retry() {
  return {Outcome::Retry, std::unexpected(NoClipRead{})};
}

// The target a read starts with: none when a private marker is offered, else
// the preferred text target, else (with images) the preferred PNG target.
std::optional<std::string> first_target(const std::vector<std::string>& targets,
                                        bool include_images) {
  for (auto marker : kPrivateMarkers) {
    if (offered(targets, marker)) return std::nullopt;
  }
  for (const auto& target : kTextTargets) {
    if (offered(targets, target.name)) return std::string(target.name);
  }
  if (!include_images) return std::nullopt;
  for (auto name : kPngTargets) {
    if (offered(targets, name)) return std::string(name);
  }
  return std::nullopt;
}

Attempt read_once(ClipboardAccess& access, bool include_images) {
  // The target list and the first target's bytes in one exchange: a copy
  // reaches the other devices one clipboard round trip sooner.
  auto listed = access.targets_and_read([include_images](const std::vector<std::string>& targets) {
    return first_target(targets, include_images);
  });
  if (!listed) {
    if (ends_read(listed.error())) {
      log_line("clipboard: no target list: " + listed.error().detail);
      return done();
    }
    return retry();
  }
  const std::vector<std::string>& targets = listed->targets;
  auto read_target = [&](std::string_view name) -> AccessResult<Bytes> {
    if (listed->bytes && listed->picked == name) {
      AccessResult<Bytes> first = std::move(*listed->bytes);
      listed->bytes.reset();
      return first;
    }
    return access.read_target(name);
  };
  for (auto marker : kPrivateMarkers) {
    if (offered(targets, marker)) return done();
  }

  for (const auto& target : kTextTargets) {
    if (!offered(targets, target.name)) continue;
    auto bytes = read_target(target.name);
    if (!bytes) {
      if (ends_read(bytes.error())) return done();
      continue;  // this owner cannot give that form; try the next
    }
    // Judged by the owner's size, before any copy or conversion of it.
    if (bytes->size() > kMaxClipBytes) return done();
    std::string text = text_from_bytes(*bytes, target.encoding);
    if (text.empty()) break;  // no text: an image may still be there
    if (text.size() > kMaxClipBytes) return done();
    ClipDigest digest = text_digest(text);
    return done(ReadClip{Clip{kTextMime, bytes_of(text)}, digest});
  }

  if (!include_images) return done();
  auto target = std::find_if(kPngTargets.begin(), kPngTargets.end(),
                             [&](std::string_view name) { return offered(targets, name); });
  if (target == kPngTargets.end()) return done();
  auto bytes = read_target(*target);
  if (!bytes) {
    const AccessError& error = bytes.error();
    if (error.kind == AccessFailure::TooLarge) {
      return image_too_large(error.detail, RefusedImage{error.size, {}});
    }
    return done();
  }
  if (bytes->size() > kMaxClipBytes) {
    return image_too_large("the PNG offered is over the size limit", *bytes);
  }
  // The side limit and the pixel cap, which a receiver applies too, so that
  // an image it would refuse for its shape is refused where it was copied.
  // Not the proportion rule: the receiver gets the RGBA made anew here,
  // never this file.
  std::lock_guard lane(image_lane());
  auto image = decode_png(*bytes, kMaxImagePixels, PngSource::Copied);
  if (!image) {
    if (image.error().kind == PngRefusal::TooLarge) {
      return image_too_large(image.error().detail, *bytes);
    }
    return done();
  }
  const std::uint64_t offered_size = bytes->size();
  bytes->clear();
  bytes->shrink_to_fit();
  auto digest = clipboard_image_digest(*image);
  if (!digest) return retry();
  auto png = encode_png(*image);
  if (!png) return retry();
  if (png->size() > kMaxClipBytes) {
    return image_too_large("its PNG is over the size limit", RefusedImage{offered_size, *digest});
  }
  return done(ReadClip{Clip{kPngMime, std::move(*png)}, *digest});
}

}  // namespace

ReadResult read_clipboard(ClipboardAccess& access, bool include_images, const SleepFn& sleep) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    Attempt result = read_once(access, include_images);
    if (result.outcome == Outcome::Done) return std::move(result.result);
    sleep(kReadRetryPause);
  }
  return std::unexpected(NoClipRead{});
}

std::string text_for_clipboard(ByteSpan data) {
  std::string text =
      clean_utf8(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::expected<void, std::string> write_clipboard(ClipboardAccess& access, Locked<ClipGuard>& guard,
                                                 const MonoClock& clock, std::string_view mime,
                                                 ByteSpan data) {
  ClipDigest digest{};
  std::string text;
  Bytes png;
  const bool image = is_image_mime(mime);
  std::unique_lock<std::mutex> lane;
  if (image) {
    lane = std::unique_lock(image_lane());  // until the image is on the clipboard
    auto decoded = decode_png(data);
    if (!decoded) {
      log_line("clipboard: image refused: " + decoded.error().detail);
      if (decoded.error().kind == PngRefusal::TooLarge) return std::unexpected(kImageTooLarge);
      return std::unexpected(kUnreadableImage);
    }
    auto image_digest = clipboard_image_digest(*decoded);
    if (!image_digest) return std::unexpected(kUnreadableImage);
    digest = *image_digest;
    auto encoded = encode_png(*decoded);
    if (!encoded) return std::unexpected(kUnreadableImage);
    png = std::move(*encoded);
  } else {
    text = text_for_clipboard(data);
    digest = text_digest(text);
  }

  {
    auto g = guard.lock();
    g->last_digest = digest;
    g->ignore_until = clock() + kEchoWindow;
  }

  auto written = image ? access.write_png(std::move(png)) : access.write_text(text);
  if (written) return {};
  log_line("clipboard: write failed: " + written.error().detail);
  if (written.error().kind == AccessFailure::Refused) return std::unexpected(kClipboardLocked);
  return std::unexpected(kClipboardUnavailable);
}

}  // namespace brisvane
