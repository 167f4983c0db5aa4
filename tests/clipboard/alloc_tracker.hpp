// Records the largest single allocation made through operator new while
// armed, so a test can show that something was refused without allocating.
#pragma once

#include <cstddef>

namespace brisvane::testing {

void arm_allocation_tracker();
// The largest request since arming; disarms.
std::size_t largest_allocation_since_armed();

}  // namespace brisvane::testing
