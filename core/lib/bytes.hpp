// Byte sources and sinks: the shapes that streams read from and write to. A
// TCP connection, a file, a relay frame and a test buffer all fit them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/io_error.hpp"

namespace brisvane {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most buf.size() bytes; 0 means the end of the input (or an
  // empty buffer).
  virtual Result<std::size_t> read_some(MutableByteSpan buf) = 0;
  // Fills buf completely; the end of input before that is an UnexpectedEof.
  virtual Status read_exact(MutableByteSpan buf);
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write_all(ByteSpan data) = 0;
  // Pushes out anything buffered; for a file sink the finish step.
  virtual Status flush() { return {}; }
};

// Reads from memory, optionally in short pieces (a cycle of chunk sizes) so
// that callers are exercised the way a network connection exercises them.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(ByteSpan data, std::vector<std::size_t> chunk_cycle = {})
      : data_(data), cycle_(std::move(chunk_cycle)) {}
  Result<std::size_t> read_some(MutableByteSpan buf) override;
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  ByteSpan data_;
  std::vector<std::size_t> cycle_;
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
};

class MemorySink final : public ByteSink {
 public:
  Status write_all(ByteSpan data) override;
  Status flush() override {
    ++flushes;
    return {};
  }
  Bytes data;
  int flushes = 0;
};

// Counts and forgets what it is given; for benchmarks and size checks.
class DiscardSink final : public ByteSink {
 public:
  Status write_all(ByteSpan data) override {
    written += data.size();
    return {};
  }
  std::uint64_t written = 0;
};

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace brisvane
