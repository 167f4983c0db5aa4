// What the clipboard logic asks of the system clipboard. The GTK
// implementation runs every operation as a job on the main thread; tests use
// a fake. Every call blocks its (non-main) caller until the answer or the
// implementation's deadline.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bytes.hpp"

namespace brisvane {

enum class AccessFailure {
  Unavailable,  // there is no clipboard to talk to (no display)
  TimedOut,     // no answer before the deadline; the request was abandoned
  Refused,      // a quick failure: the owner refused, answered another type, or
                // ownership could not be taken
  TooLarge,     // the owner's answer is larger than kMaxClipBytes (not copied)
};

struct AccessError {
  AccessFailure kind = AccessFailure::Refused;
  std::string detail;  // for logs
  // TooLarge: the size of the answer that was not taken, which is all that
  // is known of it.
  std::size_t size = 0;
};

template <class T>
using AccessResult = std::expected<T, AccessError>;

// Chooses, from the targets the owner offers, the one to read first; nothing
// to read none.
using PickTarget = std::function<std::optional<std::string>(const std::vector<std::string>&)>;

// The owner's targets, and the answer for the one that was picked from them.
struct TargetsAndFirst {
  std::vector<std::string> targets;
  std::optional<std::string> picked;
  std::optional<AccessResult<Bytes>> bytes;  // present when a target was picked
};

class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;

  // The target names the current owner offers; empty when nobody owns the
  // clipboard.
  virtual AccessResult<std::vector<std::string>> targets() = 0;

  // The owner's bytes for one target. Refused when the owner gives nothing or
  // answers with a type other than the one asked for.
  virtual AccessResult<Bytes> read_target(std::string_view target) = 0;

  // targets(), then read_target() of the target `pick` chooses from them.
  // An implementation that can do both in one exchange with the clipboard
  // saves the caller a round trip; `pick` must then be quick and must not
  // block (the GTK access runs it on the main thread). A failure of the
  // target list is the result's error; a failure of the read is in `bytes`.
  virtual AccessResult<TargetsAndFirst> targets_and_read(const PickTarget& pick) {
    auto listed = targets();
    if (!listed) return std::unexpected(listed.error());
    TargetsAndFirst out{std::move(*listed), std::nullopt, std::nullopt};
    out.picked = pick(out.targets);
    if (out.picked) out.bytes = read_target(*out.picked);
    return out;
  }

  // Takes the clipboard with UTF-8 text.
  virtual AccessResult<void> write_text(std::string_view utf8) = 0;

  // Takes the clipboard offering "image/png" with exactly these bytes.
  virtual AccessResult<void> write_png(Bytes png) = 0;

  // `on_change` is called (on whatever thread the implementation chooses;
  // it must not block) each time the clipboard gets a new owner, our own
  // writes included. One subscriber; a second call replaces the first.
  virtual void subscribe_owner_change(std::function<void()> on_change) = 0;
};

}  // namespace brisvane
