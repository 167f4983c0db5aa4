// Overlapping I/O with the work between it: a source that reads ahead on a
// background thread and a sink that writes behind on one. The thread that
// encrypts or decrypts a stream then never waits on a system call as long as
// the other side keeps up. Memory stays fixed (a small ring of buffers), and
// the bytes read or written are exactly those of the inner source or sink, in
// the same order.
//
// Each object starts its thread on first use and joins it when destroyed, so
// a transfer that owns one leaves no thread behind. All waiting is on
// condition variables. If a thread cannot be started, the object works on the
// caller's thread instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/bytes.hpp"
#include "lib/io_error.hpp"

namespace brisvane {

inline constexpr std::size_t kOverlapBuffers = 3;
inline constexpr std::size_t kOverlapBufferSize = 262144;  // one transfer chunk

struct OverlapOptions {
  std::size_t buffers = kOverlapBuffers;        // at least 1
  std::size_t buffer_size = kOverlapBufferSize;  // at least 1
  // Called by the destructor, before it joins, when the background thread may
  // still be inside a call of the inner source or sink (for a socket: shut it
  // down, so that a blocked read or write returns at once).
  std::function<void()> wake;
};

// Reads the inner source ahead into a ring of buffers and hands the bytes out
// in order. Each buffer is filled by one read of the inner source. The end of
// the inner source, or its error, reaches the reader after every byte read
// before it; an error is then returned by every later read.
//
// With `limit`, at most that many bytes are read from the inner source, and
// the reader sees the end after them: for a connection that carries more
// (an answer, a next message), read ahead only what belongs to this stream.
class PrefetchSource final : public ByteSource {
 public:
  explicit PrefetchSource(ByteSource& inner, OverlapOptions options = {},
                          std::optional<std::uint64_t> limit = std::nullopt);
  ~PrefetchSource() override;
  PrefetchSource(const PrefetchSource&) = delete;
  PrefetchSource& operator=(const PrefetchSource&) = delete;

  Result<std::size_t> read_some(MutableByteSpan buf) override;

 private:
  struct Filled {
    std::size_t buffer = 0;  // index into buffers_
    std::size_t size = 0;
  };

  void run();
  Result<std::size_t> read_inline(MutableByteSpan buf);
  std::size_t next_read_size() const;  // worker side, under the lock or alone

  ByteSource& inner_;
  OverlapOptions options_;
  std::optional<std::uint64_t> limit_;

  std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::size_t> free_;    // buffers the worker may fill
  std::deque<Filled> filled_;       // buffers the reader may take, in order
  std::optional<IoError> error_;    // after the filled buffers
  bool ended_ = false;              // the worker has stopped reading
  bool stop_ = false;
  std::uint64_t fetched_ = 0;       // bytes read from the inner source

  // Reader side only.
  std::optional<Filled> current_;
  std::size_t current_pos_ = 0;
  bool started_ = false;
  bool inline_ = false;  // no thread could be started
  std::thread worker_;
};

// Collects writes in buffers and hands each full one to a background thread
// that writes it to the inner sink. flush() hands over the last, partly
// filled buffer, waits for every write to finish, then flushes the inner
// sink. The first error of the inner sink is kept and returned by the next
// write_all or flush (and every one after it); nothing is written to the
// inner sink after an error. Destroying the sink without flush() drops what
// was not yet written.
class WriteBehindSink final : public ByteSink {
 public:
  explicit WriteBehindSink(ByteSink& inner, OverlapOptions options = {});
  ~WriteBehindSink() override;
  WriteBehindSink(const WriteBehindSink&) = delete;
  WriteBehindSink& operator=(const WriteBehindSink&) = delete;

  Status write_all(ByteSpan data) override;
  Status flush() override;

 private:
  struct Filled {
    std::size_t buffer = 0;
    std::size_t size = 0;
  };

  void run();
  // Hands the buffer being filled to the worker (or writes it here when no
  // worker could be started).
  Status hand_over();
  // Waits for a free buffer to fill; fails with the stored error.
  Status take_free_buffer();

  ByteSink& inner_;
  OverlapOptions options_;

  std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::size_t> free_;
  std::deque<Filled> queued_;
  std::optional<IoError> error_;
  bool busy_ = false;  // the worker is inside a write of the inner sink
  bool stop_ = false;

  // Writer side only.
  std::optional<std::size_t> filling_;
  std::size_t filling_used_ = 0;
  bool started_ = false;
  bool inline_ = false;
  std::optional<IoError> inline_error_;
  std::thread worker_;
};

}  // namespace brisvane
