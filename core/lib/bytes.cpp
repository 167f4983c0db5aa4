/*
 * Implements the exact-read loop that every ByteSource inherits, plus the memory-backed source and
 * sink.
 */
#include "lib/bytes.hpp"

#include <algorithm>
#include <cstring>

namespace brisvane {

Status ByteSource::read_exact(MutableByteSpan buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = read_some(buf.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(unexpected_eof_error());
    got += *n;
  }
  return {};
}

Result<std::size_t> MemorySource::read_some(MutableByteSpan buf) {
  std::size_t n = std::min(buf.size(), remaining());
  if (!cycle_.empty()) {
    // A zero in the cycle still allows one byte, so reads keep progressing: with cycle {3, 0}, a
    // 10-byte input arrives as 3, 1, 3, 1, 2.
    n = std::min(n, std::max<std::size_t>(1, cycle_[next_]));
    next_ = (next_ + 1) % cycle_.size();
  }
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status MemorySink::write_all(ByteSpan bytes) {
  data.insert(data.end(), bytes.begin(), bytes.end());
  return {};
}

}  // namespace brisvane
