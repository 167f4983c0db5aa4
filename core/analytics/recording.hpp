// Putting usage events into the queue: the one rule for names, the session
// that groups events, and the bound on the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/json.hpp"

namespace brisvane {

struct AnalyticsState;

inline constexpr std::size_t kMaxQueuedEvents = 1000;
// A gap longer than this between two events starts a new session.
inline constexpr std::int64_t kSessionGapMs = 1800000;
// The queue length at which recording wakes the sender.
inline constexpr std::size_t kWakeQueueLength = 20;

// 1 to 64 bytes, the first "a" to "z", every other one "a" to "z", "0" to "9"
// or "_". Every name that enters usage data passes this.
bool is_analytics_token(std::string_view text);

// Appends one event stamped `now` with a new id and the current session,
// whatever the consent (the caller decides). A gap of more than 30 minutes
// since the previous event starts a new session (a clock that went back
// never does); the queue keeps the newest 1000. Nothing is saved here.
void record_event(AnalyticsState& state, std::string_view name, Json props, std::uint64_t now);

}  // namespace brisvane
