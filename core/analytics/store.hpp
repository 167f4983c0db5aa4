// analytics.json: the user's usage-data consent, the consent changes still to
// be reported, and the queue of recorded events that the service has not yet
// accepted. One compact JSON object, written whole after every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/io_error.hpp"
#include "lib/json.hpp"

namespace brisvane {

inline constexpr std::string_view kAnalyticsFile = "analytics.json";
// A larger file is not read (the defaults are used): 1000 events as this
// program writes them take well under 2 MiB.
inline constexpr std::size_t kMaxAnalyticsFileBytes = std::size_t{4} << 20;
// The most properties, and list items in one property, an event may carry.
inline constexpr std::size_t kMaxPropCount = 8;
inline constexpr std::size_t kMaxPropListLength = 20;

// One consent choice: when it was made and where ("onboarding"/"settings").
struct Choice {
  std::uint64_t ts = 0;  // "ts": wall-clock milliseconds
  std::string source;    // "source"

  bool operator==(const Choice&) const = default;
};

// One recorded usage event.
struct Event {
  std::string event_id;         // "event_id": UUID text
  std::string name;             // "name"
  std::uint64_t ts = 0;         // "ts": wall-clock milliseconds
  std::string session_id;       // "session_id"
  Json props = Json::object();  // "props": always an object; keys sorted

  bool operator==(const Event&) const = default;
};

// The content of analytics.json, fields in file order.
struct Stored {
  std::optional<bool> consent;            // "consent": null until the user chose
  std::uint32_t consent_version = 0;      // "consent_version"
  std::optional<std::string> install_id;  // "install_id"
  bool in_attempted = false;              // "in_attempted"
  std::optional<Choice> opted_in;         // "opted_in"
  std::optional<Choice> pending_in;       // "pending_in"
  std::optional<Choice> pending_out;      // "pending_out"
  std::deque<Event> queue;                // "queue": oldest first

  bool operator==(const Stored&) const = default;
};

// The exact bytes of analytics.json: compact, keys in record order, null for
// absent values.
std::string serialize_stored(const Stored& stored);

// Reads analytics.json's text. The object form and the array form (values in
// key order) are both taken. In the record every key is optional and unknown
// keys are skipped; a Choice needs both keys and an Event all five, where
// unknown keys are skipped too. A repeated key, a wrong type, a number out of
// range, an array of the wrong length or nesting too deep for the JSON
// reader makes the whole text unreadable. Well-formed events that this
// program could not have recorded (ids that are not UUID text, a name or
// property that is not a token, more than kMaxPropCount properties) are
// dropped, and of the rest the newest kMaxQueuedEvents kept; an install id
// that is not UUID text counts as absent.
std::optional<Stored> parse_stored(std::string_view text);

// analytics.json in `data_dir`, or the defaults (consent null, empty queue)
// when it is missing, not a regular file, larger than kMaxAnalyticsFileBytes,
// unreadable or unparsable. Never changes the file.
Stored load_stored(const std::filesystem::path& file);

// An answer given under an older consent text does not count: consent true
// with consent_version 0 becomes null, with the queue emptied and the pending
// opt-in dropped. The install id, the current opt-in, a pending opt-out and
// in_attempted stay. True when it changed anything.
bool apply_reset_rule(Stored& stored);

// Writes analytics.json atomically (mode 0600).
Status save_stored(const std::filesystem::path& file, const Stored& stored);

}  // namespace brisvane
