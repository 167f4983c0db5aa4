/*
 * Collects transfer totals per key in memory and turns them into transfer usage events.
 * add_transfer_stat accumulates, and flush_transfer_events empties the table and records one event
 * per key.
 */
#include "analytics/transfer_stats.hpp"

#include <bit>
#include <limits>
#include <utility>

#include "analytics/contract.hpp"
#include "analytics/recording.hpp"
#include "analytics/state.hpp"

namespace brisvane {

// Both sums saturate rather than wrap: the count at kMaxTransferCount, the bytes at the largest
// uint64.
void add_transfer_stat(TransferStats& stats, TransferKey key, std::uint64_t bytes) {
  TransferStat& s = stats[std::move(key)];
  if (s.count < kMaxTransferCount) ++s.count;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  s.bytes = bytes > kMax - s.bytes ? kMax : s.bytes + bytes;
}

std::uint64_t round_reported_bytes(std::uint64_t bytes) {
  if (bytes == 0) return 0;
  if (bytes <= 1024) return 1024;
  // Capped first: the next power of two of a sum near the largest value
  // would not fit.
  if (bytes > kMaxReportedBytes) return kMaxReportedBytes;
  // Example: 1500 becomes 2048, and 4096 stays 4096.
  return std::bit_ceil(bytes);
}

std::size_t flush_transfer_events(AnalyticsState& state, std::uint64_t now) {
  // Swapping the table out reports each total only once.
  TransferStats stats = std::exchange(state.transfer_stats, {});
  for (const auto& [key, stat] : stats) {
    Json props = Json::object();
    props[usage::kPropKind] = key.kind;
    props[usage::kPropDirection] = key.direction;
    props[usage::kPropRoute] = key.route;
    props[usage::kPropResult] = key.ok ? usage::kResultOk : usage::kResultFail;
    props[usage::kPropCount] = stat.count;
    props[usage::kPropBytes] = round_reported_bytes(stat.bytes);
    record_event(state, usage::kEventTransfer, std::move(props), now);
  }
  return stats.size();
}

}  // namespace brisvane
