/*
 * Adds events to the queue in AnalyticsState, stamping ids, time and session, and checks the token
 * form that names must have.
 */
#include "analytics/recording.hpp"

#include "analytics/state.hpp"
#include "lib/hex.hpp"

namespace brisvane {

bool is_analytics_token(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (text.front() < 'a' || text.front() > 'z') return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

void record_event(AnalyticsState& state, std::string_view name, Json props, std::uint64_t now) {
  // The signed cast turns a clock that went back into a negative gap; 0 means no event has been
  // recorded yet.
  if (state.last_activity_ms != 0 &&
      static_cast<std::int64_t>(now - state.last_activity_ms) > kSessionGapMs) {
    state.session_id = uuid_text();
  }
  state.last_activity_ms = now;
  if (!props.is_object()) props = Json::object();
  state.stored.queue.push_back(
      Event{uuid_text(), std::string(name), now, state.session_id, std::move(props)});
  while (state.stored.queue.size() > kMaxQueuedEvents) state.stored.queue.pop_front();
}

}  // namespace brisvane
