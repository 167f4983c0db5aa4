// The monotonic clock that time-outs, beats and "last heard" ages are measured
// with. Code that depends on it takes a MonoClock so that tests can move time
// by hand instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace brisvane {

using MonoTime = std::chrono::steady_clock::time_point;
using MonoClock = std::function<MonoTime()>;

// The system's clock since boot, counting through suspend.
MonoClock system_mono_clock();

// A clock that only moves when told to; safe to read and advance from several
// threads at once.
class ManualClock {
 public:
  explicit ManualClock(MonoTime start = std::chrono::steady_clock::now()) : start_(start) {}

  MonoTime now() const { return start_ + std::chrono::nanoseconds(offset_ns_.load()); }
  void advance(std::chrono::nanoseconds d) { offset_ns_.fetch_add(d.count()); }
  // A MonoClock reading this clock; the ManualClock must outlive it.
  MonoClock fn() const {
    return [this] { return now(); };
  }

 private:
  MonoTime start_;
  std::atomic<std::int64_t> offset_ns_{0};
};

}  // namespace brisvane
