/*
 * Fills buffers from getrandom(2), retrying on EINTR and continuing after short reads, and builds
 * the throwing helpers on it.
 */
#include "lib/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace brisvane {

bool os_random(MutableByteSpan buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void random_fill(MutableByteSpan buf) {
  if (!os_random(buf)) throw FatalError(kRandomFailed);
}

std::array<std::uint8_t, 16> random_bytes16() {
  std::array<std::uint8_t, 16> out{};
  random_fill(out);
  return out;
}

std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> b{};
  random_fill(b);
  std::uint64_t v = 0;
  // Built from b[7] down, so b[0] is the lowest byte: bytes 01 00 00 00 00 00 00 00 give 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

}  // namespace brisvane
