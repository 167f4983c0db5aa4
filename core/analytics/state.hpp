// Everything about usage data that changes while the program runs; reached
// only with the usage-data lock held (see analytics.hpp).
#pragma once

#include <cstdint>
#include <string>

#include "analytics/store.hpp"
#include "analytics/transfer_stats.hpp"

namespace brisvane {

struct AnalyticsState {
  Stored stored;                       // analytics.json
  std::string session_id;              // a new one at every start
  std::uint64_t last_activity_ms = 0;  // time of the last recorded event; 0 before the first
  std::uint32_t failures = 0;          // consecutive failed posts
  bool wake = false;                   // asks the sender for a pass now
  TransferStats transfer_stats;        // in memory only
};

}  // namespace brisvane
