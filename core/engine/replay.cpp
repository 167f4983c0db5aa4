/*
 * Keeps the replay store of accepted IVs. A check admits an IV only when it has no unexpired entry
 * in `seen` and is not already in flight. A commit moves it from in flight to `seen` with an
 * expiry and rewrites the whole file, while a release only drops it from in flight. Keys are the
 * IVs with ASCII letters lower-cased, so IVs that differ only in letter case count as one. The
 * file is one JSON object mapping key to expiry in milliseconds, loaded at start.
 */
#include "engine/replay.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "lib/file_read.hpp"
#include "lib/json.hpp"
#include "lib/text.hpp"
#include "paths.hpp"

namespace brisvane {

namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Wall-clock values past the signed range stay at its top instead of wrapping
// to negative times.
std::int64_t as_signed(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kMaxI64) ? kMaxI64 : static_cast<std::int64_t>(v);
}

// Removes the `count` entries with the smallest expiry.
void drop_oldest(ReplaySeen& seen, std::size_t count) {
  if (count == 0) return;
  // A single victim needs only one linear scan for the minimum, without building the ordering
  // vector.
  if (count == 1) {
    auto it = std::min_element(seen.begin(), seen.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
    if (it != seen.end()) seen.erase(it);
    return;
  }
  std::vector<std::pair<std::int64_t, const std::string*>> order;
  order.reserve(seen.size());
  for (const auto& [key, expiry] : seen) order.emplace_back(expiry, &key);
  // nth_element moves the `count` smallest expiries into the first `count` slots, unordered among
  // themselves; ties at the boundary are broken arbitrarily.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count - 1),
                   order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The keys are copied out before any erase, because the pointers in `order` point into the map's
  // own keys and would dangle once their entries are erased.
  std::vector<std::string> victims;
  victims.reserve(count);
  for (std::size_t i = 0; i < count; ++i) victims.push_back(*order[i].second);
  for (const auto& k : victims) seen.erase(k);
}

}  // namespace

std::string replay_key(std::string_view iv) {
  return ascii_lower(iv);
}

bool replay_check(ReplayState& state, std::string_view iv, std::uint64_t now) {
  std::string key = replay_key(iv);
  // An entry whose expiry equals now still blocks the IV. An expired entry is ignored here and is
  // only pruned at the next commit.
  if (auto it = state.seen.find(key); it != state.seen.end() && it->second >= as_signed(now))
    return false;
  // insert's second is false when the key is already in flight, so of two receives of one IV only
  // the first is admitted.
  return state.in_flight.insert(std::move(key)).second;
}

void replay_release(ReplayState& state, std::string_view iv) {
  state.in_flight.erase(replay_key(iv));
}

void replay_commit(ReplayState& state, std::string_view iv, std::uint64_t ts, std::uint64_t now) {
  std::string key = replay_key(iv);
  state.in_flight.erase(key);
  const std::int64_t now_s = as_signed(now);
  std::erase_if(state.seen, [&](const auto& e) { return e.second < now_s; });
  // A loaded file may hold more than the cap: bring it down to one below, so
  // that the new entry leaves exactly the cap.
  if (state.seen.size() >= kReplayCap) drop_oldest(state.seen, state.seen.size() - kReplayCap + 1);
  std::int64_t base = std::max(as_signed(ts), now_s);
  // Saturating add. Example: ts 1000 and now 500 give base 1000 and expiry 87301000; a base within
  // the lifetime of the maximum gives kMaxI64 instead of overflowing.
  std::int64_t expiry = base > kMaxI64 - kReplayLifetimeMs ? kMaxI64 : base + kReplayLifetimeMs;
  state.seen[std::move(key)] = expiry;
  (void)write_file_atomic(state.path, serialize_replay_seen(state.seen));
}

std::string serialize_replay_seen(const ReplaySeen& seen) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, expiry] : seen) {
    if (!first) out += ',';
    first = false;
    // dump_json quotes and escapes the key, so any key text yields valid JSON; expiries are
    // written as bare integers.
    out += dump_json(Json(key));
    out += ':';
    out += std::to_string(expiry);
  }
  out += '}';
  return out;
}

std::optional<ReplaySeen> parse_replay_seen(std::string_view text) {
  auto parsed =
      parse_json_strict(text, {.bom = BomRule::Refuse, .duplicates = DuplicateKeys::LastWins});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  ReplaySeen seen;
  seen.reserve(parsed->size());
  for (const auto& [key, value] : parsed->items()) {
    std::int64_t expiry;
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      // One out-of-range value rejects the whole file, not only that entry.
      if (u > static_cast<std::uint64_t>(kMaxI64)) return std::nullopt;
      expiry = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
      expiry = value.get<std::int64_t>();
    } else {
      // A value that is neither kind of integer likewise rejects the whole file.
      return std::nullopt;
    }
    seen[key] = expiry;
  }
  return seen;
}

ReplayState load_replay_state(const std::filesystem::path& data_dir) {
  ReplayState state;
  state.path = data_dir / kReplayFile;
  if (auto bytes = read_whole_file(state.path)) {
    // A malformed file is not rewritten here; the next commit replaces it with whatever `seen`
    // holds then.
    if (auto seen = parse_replay_seen(*bytes)) state.seen = std::move(*seen);
  }
  return state;
}

}  // namespace brisvane
