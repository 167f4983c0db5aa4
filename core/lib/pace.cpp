/*
 * A stretch counts the bytes it still wants against time spent waiting. moved() lowers wanted_,
 * and reaching it resets both and starts a new stretch. too_slow() is true once waited_ reaches
 * the window with bytes still wanted.
 */
#include "lib/pace.hpp"

#include <algorithm>

namespace brisvane {

using Clock = std::chrono::steady_clock;

PaceMeter::PaceMeter(RateFloor floor, std::uint64_t due)
    : floor_(floor), due_(due), wanted_(std::min(floor.floor_bytes, due)) {}

Clock::duration PaceMeter::wait_left() const {
  const Clock::duration window = floor_.window;
  return waited_ >= window ? Clock::duration::zero() : window - waited_;
}

void PaceMeter::waited(Clock::duration d) { waited_ += d; }

void PaceMeter::moved(std::uint64_t n) {
  due_ -= std::min(due_, n);
  // With a floor of 1000, moving 400 leaves 600 wanted. A later 700 meets it and starts a fresh
  // stretch.
  if (n < wanted_) {
    wanted_ -= n;
    return;
  }
  // The floor was kept: a new stretch begins.
  wanted_ = std::min(floor_.floor_bytes, due_);
  waited_ = Clock::duration::zero();
}

bool PaceMeter::too_slow() const { return wanted_ > 0 && waited_ >= floor_.window; }

}  // namespace brisvane
