// A lower bound on the pace of a connection, shared by the LAN's sockets and
// the HTTP agent.
#pragma once

#include <chrono>
#include <cstdint>

namespace brisvane {

// A lower bound on the pace of a connection: in every stretch of `window`
// spent waiting on the peer, at least `floor_bytes` must move (or all that is
// still due, when that is less). Time this side spends elsewhere (decrypting,
// writing the disk) does not count. A zero window sets no floor.
struct RateFloor {
  std::chrono::milliseconds window{0};
  std::uint64_t floor_bytes = 0;
};

// Measures a connection against a RateFloor.
class PaceMeter {
 public:
  PaceMeter() = default;
  // `due`: the bytes still expected in all (the floor never asks for more).
  PaceMeter(RateFloor floor, std::uint64_t due);
  bool active() const { return floor_.window.count() > 0; }
  // How long the next wait may last before the stretch is over.
  std::chrono::steady_clock::duration wait_left() const;
  void waited(std::chrono::steady_clock::duration d);
  // `n` bytes moved; reaching the floor starts a new stretch.
  void moved(std::uint64_t n);
  // The stretch is over and the floor was not reached.
  bool too_slow() const;

 private:
  RateFloor floor_;
  std::uint64_t due_ = 0;
  std::uint64_t wanted_ = 0;  // what the current stretch still needs
  std::chrono::steady_clock::duration waited_{};
};

}  // namespace brisvane
