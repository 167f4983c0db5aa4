// The activity history: its record and its file, history.json.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.hpp"

namespace brisvane {

// One history line. Keys in the file: ts, kind, text, path (only when set).
struct Entry {
  std::uint64_t ts = 0;             // wall-clock ms since the epoch
  std::string kind;                 // "sent", "received", "error", "info" or "clip"
  std::string text;                 // the line as shown
  std::optional<std::string> path;  // the local file it is about

  bool operator==(const Entry&) const = default;
};

using HistoryList = std::deque<Entry>;

inline constexpr std::size_t kHistoryCap = 200;
inline constexpr std::string_view kHistoryFile = "history.json";

// The entry as a JSON object (also the payload of UI events and snapshots).
OrderedJson entry_json(const Entry& entry);
// Compact JSON of one entry. Never fails: invalid UTF-8 becomes U+FFFD.
std::string serialize_entry(const Entry& entry);
// The whole list as one compact array, front (newest) first. Never fails.
std::string serialize_history(const HistoryList& entries);

// Parses history.json's content. Nothing on any fault (a bad element, a
// missing field, a byte-order mark, trailing characters).
std::optional<HistoryList> parse_history(std::string_view text);

// history.json of data_dir as it stands; empty when it is missing, cannot be
// read or does not parse. Entries are neither sorted nor cut.
HistoryList load_history(const std::filesystem::path& data_dir);

}  // namespace brisvane
