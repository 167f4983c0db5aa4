// Replay protection: every stream's IV is accepted once. Accepted IVs are kept
// with an expiry time in memory and in relay-seen.json; IVs whose transfers
// are being received right now are kept in memory only.
//
// The caller holds the engine's `replay` lock for each call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace brisvane {

inline constexpr std::int64_t kReplayLifetimeMs = 87300000;  // 24 h 15 min
inline constexpr std::size_t kReplayCap = 20000;
inline constexpr std::string_view kReplayFile = "relay-seen.json";

using ReplaySeen = std::unordered_map<std::string, std::int64_t>;  // IV key -> expiry ms

struct ReplayState {
  std::filesystem::path path;              // the store file
  ReplaySeen seen;                         // at most kReplayCap after every commit
  std::unordered_set<std::string> in_flight;  // passed the check, not yet finished
};

// True when the stream may be received; its IV is then in flight. False when
// the IV was accepted and has not expired (expiry >= now) or is in flight.
bool replay_check(ReplayState& state, std::string_view iv, std::uint64_t now);
// The transfer did not end with a verified tag: its IV may come again.
void replay_release(ReplayState& state, std::string_view iv);
// Records a verified transfer: prunes expired entries, keeps the cap, stores
// max(ts, now) + lifetime (saturating) and rewrites the file. A failed write is
// ignored; memory keeps the entry.
void replay_commit(ReplayState& state, std::string_view iv, std::uint64_t ts, std::uint64_t now);

// The IV as a key: ASCII letters lower-cased.
std::string replay_key(std::string_view iv);

// relay-seen.json's content: one compact object of key -> expiry.
std::string serialize_replay_seen(const ReplaySeen& seen);
// An object of text keys with integer values within signed 64 bits; a repeated
// key keeps its last value. Nothing on any other content.
std::optional<ReplaySeen> parse_replay_seen(std::string_view text);
// The store of data_dir: its entries as they stand, or empty when the file is
// missing, unreadable or malformed. Nothing in flight.
ReplayState load_replay_state(const std::filesystem::path& data_dir);

}  // namespace brisvane
