#include "lib/clock.hpp"

namespace brisvane {

MonoClock system_mono_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace brisvane
