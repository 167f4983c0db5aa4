// The usage-data object: one per process, shared by the desktop, the
// usage-data commands, the engine-event forwarding and the sender thread.
// It holds the device facts, the state behind one lock and the wake-up signal
// of the sender. Nothing is collected or sent without the user's consent.
//
// Every operation takes the lock alone for its whole duration (the file write
// included) and goes on with the state whatever happened to an earlier
// holder, so a failure in one user never blocks another or the quit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "analytics/device_facts.hpp"
#include "analytics/state.hpp"
#include "engine/events.hpp"
#include "lib/json.hpp"

namespace brisvane {

// Wall-clock milliseconds since the epoch; tests give a clock of their own.
using WallClock = std::function<std::uint64_t()>;

class Analytics {
 public:
  // Reads analytics.json in `data_dir` (defaults when it cannot be read),
  // applies the reset rule and starts a new session.
  static std::shared_ptr<Analytics> open(const std::filesystem::path& data_dir, DeviceFacts facts,
                                         WallClock wall_clock = {});

  Analytics(std::filesystem::path file, DeviceFacts facts, Stored stored, WallClock wall_clock);
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  const DeviceFacts& facts() const { return facts_; }
  const std::filesystem::path& file() const { return file_; }
  std::uint64_t wall_now() const { return wall_clock_(); }

  // The user turns usage data on. Nothing happens when it is on already or
  // `source` is not a token. Otherwise: consent, an install id when there is
  // none, the choice to be posted, a "consent_change" event; saved; the
  // sender woken with its failure count reset.
  void opt_in(std::string_view source);

  // The user turns usage data off, whatever it was: statistics and queue
  // dropped, the opt-in forgotten. When an opt-in may have reached the
  // service, an opt-out is left to be posted (once; only for a token
  // `source`); when none can have, the install id is forgotten at once.
  // Saved; the sender woken with its failure count reset. No event.
  void opt_out(std::string_view source);

  // true: on, false: off, nothing: not chosen yet.
  std::optional<bool> consent_state();

  // Records one event while the consent is on (else drops it), and wakes the
  // sender when the queue has just reached 20 events. The name must be a
  // token; props an object (its values are the caller's fixed words).
  void record(std::string_view name, Json props);
  // "feature_used" {"feature"} when `feature` is a token.
  void feature_used(std::string_view feature);
  // "error" {"code", "component"} when both are tokens.
  void error_event(std::string_view code, std::string_view component);

  // Adds a finished transfer to the statistics while the consent is on.
  void add_transfer(const events::Transfer& transfer);

  // At quit: with the consent on, the statistics become queued events; then
  // the state is saved. With the consent off nothing is written.
  void save_at_quit();

  // Asks the sender for a pass now (a closed window does this). It starts at
  // once unless the sender is waiting out a failed post.
  void wake_sender();

  // Lock access for the sender and the tests.
  class Guard {
   public:
    AnalyticsState* operator->() const { return state_; }
    AnalyticsState& operator*() const { return *state_; }
    std::unique_lock<std::mutex>& lock() { return lock_; }
    // Writes the stored part; a failure is ignored (the next save retries).
    void save() const { owner_->save_locked(); }
    // Sets `wake` and signals every waiter.
    void wake() const { owner_->wake_locked(); }
    bool stop_requested() const { return owner_->stop_requested_; }

   private:
    friend class Analytics;
    Guard(Analytics* owner) : owner_(owner), state_(&owner->state_), lock_(owner->mutex_) {}
    Analytics* owner_;
    AnalyticsState* state_;
    std::unique_lock<std::mutex> lock_;
  };
  Guard lock() { return Guard(this); }

  // The sender waits on this with the lock of a Guard.
  std::condition_variable& wakeup() { return wakeup_; }

  // Ends a sender loop at its next wait (the program's own sender never
  // ends; tests stop theirs).
  void request_stop();

 private:
  void save_locked();
  void wake_locked();

  const std::filesystem::path file_;
  const DeviceFacts facts_;
  const WallClock wall_clock_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  AnalyticsState state_;
  bool stop_requested_ = false;
};

}  // namespace brisvane
