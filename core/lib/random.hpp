// Randomness straight from the operating system; no generator of our own.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>

#include "lib/bytes.hpp"

namespace brisvane {

// Thrown for states that cannot happen; a thread's entry catches it, logs it
// and ends that thread.
struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kRandomFailed = "the system random generator failed";

// Fills buf from getrandom(2); false when the system cannot give bytes.
bool os_random(MutableByteSpan buf);

// The helpers below throw FatalError(kRandomFailed) when the system fails.
void random_fill(MutableByteSpan buf);
std::array<std::uint8_t, 16> random_bytes16();
// 8 random bytes taken as one little-endian number.
std::uint64_t random_u64();

}  // namespace brisvane
