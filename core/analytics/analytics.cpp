/*
 * Implements the usage-data object: open loads the stored state and applies the reset rule before
 * constructing, and each public operation takes the lock through a Guard, changes the state, then
 * saves it and wakes the sender where a choice changed. Consent gates record, add_transfer and
 * save_at_quit, so with consent off or not yet chosen they leave the state untouched. opt_in and
 * opt_out both zero the failure count and wake the sender, so a changed choice is posted without
 * waiting out an earlier failure.
 */
#include "analytics/analytics.hpp"

#include "analytics/contract.hpp"
#include "analytics/recording.hpp"
#include "lib/hex.hpp"
#include "paths.hpp"

namespace brisvane {

std::shared_ptr<Analytics> Analytics::open(const std::filesystem::path& data_dir, DeviceFacts facts,
                                           WallClock wall_clock) {
  auto file = data_dir / kAnalyticsFile;
  Stored stored = load_stored(file);
  // The reset reaches the file with the next save.
  apply_reset_rule(stored);
  return std::make_shared<Analytics>(std::move(file), std::move(facts), std::move(stored),
                                     std::move(wall_clock));
}

Analytics::Analytics(std::filesystem::path file, DeviceFacts facts, Stored stored,
                     WallClock wall_clock)
    : file_(std::move(file)),
      facts_(std::move(facts)),
      wall_clock_(wall_clock ? std::move(wall_clock) : WallClock(now_ms)) {
  state_.stored = std::move(stored);
  // A fresh session id on each construction; it lives only in memory, not in the stored part.
  state_.session_id = uuid_text();
}

// The write's result is dropped: the in-memory state stays as it is and the next save writes it
// again.
void Analytics::save_locked() {
  (void)save_stored(file_, state_.stored);
}

void Analytics::wake_locked() {
  state_.wake = true;
  wakeup_.notify_all();
}

void Analytics::opt_in(std::string_view source) {
  auto g = lock();
  Stored& s = g->stored;
  // consent is an optional bool, so both "off" and "not chosen yet" pass this check; only an
  // opt-in that is already on returns early, without a second event or save.
  if (s.consent == true || !is_analytics_token(source)) return;
  s.consent = true;
  s.consent_version = usage::kConsentVersion;
  if (!s.install_id) s.install_id = uuid_text();
  const std::uint64_t now = wall_now();
  Choice choice{now, std::string(source)};
  s.opted_in = choice;
  s.pending_in = choice;
  // A pending opt-out that was never posted is dropped, so only the newest choice waits to be
  // sent.
  s.pending_out.reset();
  Json props = Json::object();
  props[usage::kPropState] = usage::kStateIn;
  props[usage::kPropSource] = source;
  record_event(*g, usage::kEventConsentChange, std::move(props), now);
  g->failures = 0;
  save_locked();
  wake_locked();
}

void Analytics::opt_out(std::string_view source) {
  auto g = lock();
  Stored& s = g->stored;
  g->transfer_stats.clear();
  s.queue.clear();
  s.consent = false;
  s.consent_version = usage::kConsentVersion;
  s.pending_in.reset();
  s.opted_in.reset();
  if (s.in_attempted) {
    // An opt-out already pending keeps its first time and source.
    if (!s.pending_out && is_analytics_token(source))
      s.pending_out = Choice{wall_now(), std::string(source)};
  } else {
    s.install_id.reset();
  }
  g->failures = 0;
  save_locked();
  wake_locked();
}

std::optional<bool> Analytics::consent_state() {
  return lock()->stored.consent;
}

void Analytics::record(std::string_view name, Json props) {
  if (!is_analytics_token(name)) return;
  auto g = lock();
  if (g->stored.consent != true) return;
  record_event(*g, name, std::move(props), wall_now());
  // Equality rather than at-least wakes once per fill: with a limit of 20, the 19th event does not
  // wake, the 20th does, the 21st does not.
  if (g->stored.queue.size() == kWakeQueueLength) wake_locked();
}

void Analytics::feature_used(std::string_view feature) {
  if (!is_analytics_token(feature)) return;
  Json props = Json::object();
  props[usage::kPropFeature] = feature;
  record(usage::kEventFeatureUsed, std::move(props));
}

void Analytics::error_event(std::string_view code, std::string_view component) {
  if (!is_analytics_token(code) || !is_analytics_token(component)) return;
  Json props = Json::object();
  props[usage::kPropCode] = code;
  props[usage::kPropComponent] = component;
  record(usage::kEventError, std::move(props));
}

void Analytics::add_transfer(const events::Transfer& t) {
  auto g = lock();
  if (g->stored.consent != true) return;
  // Transfers with the same kind, direction, route and outcome share one entry whose bytes add up.
  add_transfer_stat(
      g->transfer_stats,
      TransferKey{std::string(t.kind), std::string(t.direction), std::string(t.route), t.ok},
      t.bytes);
}

void Analytics::save_at_quit() {
  auto g = lock();
  if (g->stored.consent != true) return;
  // The statistics become queued events before the save, so they reach the file together with the
  // queue.
  flush_transfer_events(*g, wall_now());
  save_locked();
}

void Analytics::wake_sender() {
  auto g = lock();
  wake_locked();
}

void Analytics::request_stop() {
  auto g = lock();
  // Set under the lock, so a sender that wakes and checks stop_requested sees it.
  stop_requested_ = true;
  wakeup_.notify_all();
}

}  // namespace brisvane
