#include "lib/clock.hpp"

#include <time.h>

namespace brisvane {

// CLOCK_BOOTTIME keeps counting while the machine sleeps, so a device heard
// just before a suspend is not taken as online after the resume. The value is
// carried in steady_clock's time point type, which every caller compares only
// with other readings of this clock.
MonoClock system_mono_clock() {
  return [] {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);  // cannot fail for this clock on Linux
    return MonoTime(std::chrono::duration_cast<MonoTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                   std::chrono::nanoseconds(ts.tv_nsec)));
  };
}

}  // namespace brisvane
