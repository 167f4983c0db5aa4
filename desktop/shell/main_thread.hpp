// Getting work onto the GTK main thread: one FIFO for posted jobs (so two
// jobs posted by one thread, or by the UI thread itself, run in that order),
// and run-and-wait with a deadline that runs inline on the main thread.
// Never hold a lock while waiting: the job may need it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace brisvane::shell {

class MainThread {
 public:
  // Made on the thread that runs the GLib main loop.
  MainThread() : owner_(std::this_thread::get_id()) {}
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  bool on_main_thread() const { return std::this_thread::get_id() == owner_; }

  // Any thread; never runs the job inline.
  void post(std::function<void()> job);

  // False when the deadline passed first; a job that had not started by then
  // never runs. The job must own what it touches (it may run after a
  // time-out).
  bool run_and_wait(std::function<void()> job, std::chrono::milliseconds deadline);

 private:
  static int drain(void* self);  // a GSourceFunc
  static constexpr std::size_t kJobsPerTurn = 64;

  const std::thread::id owner_;
  std::mutex m_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
};

}  // namespace brisvane::shell
