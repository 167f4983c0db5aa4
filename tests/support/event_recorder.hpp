// Records the events of one engine, for tests; thread-safe, and waits on a
// condition variable, never spins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "engine/events.hpp"
#include "history.hpp"

namespace brisvane::testing {

using namespace std::chrono_literals;

class Recorder {
 public:
  // The callback captures this, so the Recorder must outlive every engine it is given to.
  EngineCallback callback() {
    return [this](EngineEvent e) {
      std::function<void(const EngineEvent&)> hook;
      {
        std::lock_guard lk(m_);
        // The hook is copied under the lock and called outside it, so the hook may call set_hook
        // or the queries without locking the non-recursive mutex twice.
        hook = hook_;
      }
      if (hook) hook(e);
      {
        std::lock_guard lk(m_);
        events_.push_back(std::move(e));
      }
      // This runs after the lock is released and wakes every waiting wait_for to rescan.
      cv_.notify_all();
    };
  }
  // Runs inside the engine's callback, before the event is recorded.
  void set_hook(std::function<void(const EngineEvent&)> hook) {
    std::lock_guard lk(m_);
    hook_ = std::move(hook);
  }
  template <class T>
  int count() {
    std::lock_guard lk(m_);
    int n = 0;
    // Each match adds the bool, which counts as 1.
    for (const auto& e : events_) n += std::holds_alternative<T>(e);
    return n;
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lk(m_);
    std::vector<T> out;
    for (const auto& e : events_) {
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  // Waits until an event of type T satisfies `pred`.
  template <class T>
  bool wait_for(const std::function<bool(const T&)>& pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(m_);
    // The predicate scans every recorded event, including those from before the call, so an event
    // that already arrived returns true at once. Call clear() first to wait only for new events.
    return cv_.wait_for(lk, timeout, [&] {
      for (const auto& e : events_) {
        if (const T* t = std::get_if<T>(&e); t && pred(*t)) return true;
      }
      return false;
    });
  }
  bool wait_history(const std::string& kind, const std::string& text,
                    std::chrono::milliseconds timeout = 10s) {
    return wait_for<events::History>(
        [&](const events::History& h) { return h.entry.kind == kind && h.entry.text == text; },
        timeout);
  }
  // all() takes the lock and returns copies, so the entries stay valid after later events.
  std::vector<Entry> history() {
    std::vector<Entry> out;
    for (auto& h : all<events::History>()) out.push_back(h.entry);
    return out;
  }
  // No notify is sent here, so waiters only rescan when the next event arrives.
  void clear() {
    std::lock_guard lk(m_);
    events_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<EngineEvent> events_;
  std::function<void(const EngineEvent&)> hook_;
};

}  // namespace brisvane::testing
