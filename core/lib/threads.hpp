// Named operating-system threads and channels between them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/io_error.hpp"

namespace brisvane {

// Starts a detached thread named `name` (at most 15 characters are kept by
// the system) with the given stack size (0: the system default). A failure
// escaping `body` is logged on one line and ends that thread only.
Status spawn_named_thread(std::string name, std::size_t stack_size, std::function<void()> body);

// Runs `body`, catching and logging whatever it throws; used at every thread
// entry, including threads started by other means.
void run_thread_body(const std::string& name, const std::function<void()>& body) noexcept;

// One line to standard error with a timestamp; the program's only log.
void log_line(std::string_view text);

// Logs "<context>: <reason>" and never throws, not even when the line
// cannot be made.
void log_failure(std::string_view context, std::string_view reason) noexcept;

// Runs `body`; whatever it throws is logged with `context` and goes no
// further. For what must go on whatever a step does: a destructor, a lane
// that takes the next job, a producer whose callback failed.
template <class F>
void run_logged(std::string_view context, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (const std::exception& e) {
    log_failure(context, e.what());
  } catch (...) {
    log_failure(context, "an unknown failure");
  }
}

// Runs `body`; what it throws comes back as the text to tell ("unknown
// failure" for a throw that carries none), nothing when it returned. For a
// job whose thrown failure the user hears of like a refusal.
template <class F>
std::optional<std::string> failure_thrown_by(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown failure");
  }
  return std::nullopt;
}

// A multi-producer queue; receivers wait with a deadline, never spin.
template <class T>
class Channel {
 public:
  // Notifies with the lock held: a receiver that got the value may destroy
  // the channel at once, and the sender must not touch it after unlocking.
  void send(T value) {
    std::lock_guard lk(m_);
    if (closed_) return;
    q_.push_back(std::move(value));
    cv_.notify_one();
  }

  // Waits up to `timeout`; nothing when it ran out or the channel is closed
  // and empty.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, timeout, [&] { return !q_.empty() || closed_; })) return std::nullopt;
    return pop_locked();
  }

  std::optional<T> recv() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    return pop_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(m_);
    return pop_locked();
  }

  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    cv_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lk(m_);
    return q_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace brisvane
