// The in-memory summary of finished transfers that usage data reports instead
// of single transfers: counts and byte sums per kind, direction, route and
// result, turned into "transfer" events only when the sender starts a pass or
// the program quits. Sizes leave the program rounded up to a power of two.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

namespace brisvane {

struct AnalyticsState;

// kind ("clipboard_image", "clipboard_text", "file"), direction ("receive",
// "send"), route ("lan", "remote"), ok. Ordered by the bytes of the texts,
// then false before true.
struct TransferKey {
  std::string kind;
  std::string direction;
  std::string route;
  bool ok = false;

  auto operator<=>(const TransferKey& o) const {
    return std::tie(kind, direction, route, ok) <=> std::tie(o.kind, o.direction, o.route, o.ok);
  }
  bool operator==(const TransferKey&) const = default;
};

struct TransferStat {
  std::uint64_t count = 0;  // at most kMaxTransferCount
  std::uint64_t bytes = 0;  // stays at the largest value instead of wrapping
};

using TransferStats = std::map<TransferKey, TransferStat>;

inline constexpr std::uint64_t kMaxTransferCount = 100000;
inline constexpr std::uint64_t kMaxReportedBytes = std::uint64_t{1} << 50;

// Adds one transfer: count + 1 (capped), bytes added (saturating).
void add_transfer_stat(TransferStats& stats, TransferKey key, std::uint64_t bytes);

// 0 stays 0; 1 to 1024 give 1024; larger values the next power of two, and
// anything above 2^50 gives 2^50.
std::uint64_t round_reported_bytes(std::uint64_t bytes);

// Takes the whole summary out of `state` and records one "transfer" event per
// entry, in key order, at wall-clock time `now` (whatever the consent: the
// callers decide). The number of events recorded.
std::size_t flush_transfer_events(AnalyticsState& state, std::uint64_t now);

}  // namespace brisvane
