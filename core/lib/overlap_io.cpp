/*
 * Two pipelines move buffer indices between deques under one mutex and one condition variable:
 * free_ to filled_ for the prefetching source, and free_ to queued_ for the write-behind sink.
 * Buffers are allocated on first use. The source starts its worker on the first read and the sink
 * on its first full buffer. If std::thread throws system_error, inline_ switches to doing the I/O
 * on the caller's thread. Destructors set stop_, notify, optionally call wake, then join.
 */
#include "lib/overlap_io.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace brisvane {
namespace {

// The bytes start uninitialised; only the counted bytes of a buffer are ever copied out or
// written.
std::vector<std::unique_ptr<std::uint8_t[]>> make_buffers(const OverlapOptions& options) {
  std::vector<std::unique_ptr<std::uint8_t[]>> out;
  out.reserve(options.buffers);
  for (std::size_t i = 0; i < options.buffers; ++i) {
    out.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(options.buffer_size));
  }
  return out;
}

// Zero is raised to 1, since with no buffer or an empty one nothing could move.
OverlapOptions checked(OverlapOptions options) {
  options.buffers = std::max<std::size_t>(options.buffers, 1);
  options.buffer_size = std::max<std::size_t>(options.buffer_size, 1);
  return options;
}

}  // namespace

// ---------------------------------------------------------------------------
// PrefetchSource

PrefetchSource::PrefetchSource(ByteSource& inner, OverlapOptions options,
                               std::optional<std::uint64_t> limit)
    : inner_(inner), options_(checked(std::move(options))), limit_(limit) {}

PrefetchSource::~PrefetchSource() {
  if (!worker_.joinable()) return;
  bool running = false;
  {
    std::lock_guard lk(m_);
    stop_ = true;
    // Read under the lock: wake is needed only when the worker may still be blocked in the inner
    // read.
    running = !ended_;
  }
  cv_.notify_all();
  if (running && options_.wake) options_.wake();
  worker_.join();
}

std::size_t PrefetchSource::next_read_size() const {
  std::uint64_t want = options_.buffer_size;
  // With limit 1000 and fetched_ 900, the next read is 100 bytes; at 1000 it is 0, which ends the
  // worker.
  if (limit_) want = std::min<std::uint64_t>(want, *limit_ - fetched_);
  return static_cast<std::size_t>(want);
}

Result<std::size_t> PrefetchSource::read_inline(MutableByteSpan buf) {
  std::uint64_t want = buf.size();
  if (limit_) want = std::min<std::uint64_t>(want, *limit_ - fetched_);
  // At the limit, 0 is returned as the end without touching the inner source.
  if (want == 0) return 0;
  auto got = inner_.read_some(buf.first(static_cast<std::size_t>(want)));
  if (got) fetched_ += *got;
  return got;
}

void PrefetchSource::run() {
  std::unique_lock lk(m_);
  for (;;) {
    const std::size_t size = next_read_size();
    if (size == 0) break;  // the limit is reached: that is the end
    cv_.wait(lk, [&] { return stop_ || !free_.empty(); });
    if (stop_) break;
    const std::size_t index = free_.front();
    free_.pop_front();
    // The read runs unlocked, so the reader can keep taking filled buffers meanwhile.
    lk.unlock();
    auto got = inner_.read_some(MutableByteSpan(buffers_[index].get(), size));
    lk.lock();
    if (!got) {
      // Stored after the filled buffers, so the reader sees every byte read before the error.
      error_ = got.error();
      break;
    }
    // A zero-byte read is the end of the inner source.
    if (*got == 0) break;
    fetched_ += *got;
    filled_.push_back({index, *got});
    cv_.notify_all();
  }
  ended_ = true;
  cv_.notify_all();
}

Result<std::size_t> PrefetchSource::read_some(MutableByteSpan buf) {
  if (buf.empty()) return 0;
  if (!started_) {
    started_ = true;
    buffers_ = make_buffers(options_);
    for (std::size_t i = 0; i < buffers_.size(); ++i) free_.push_back(i);
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Buffers and free_ then stay unused, and read_inline reads straight into the caller's
      // buffer.
      inline_ = true;
    }
  }
  if (inline_) return read_inline(buf);

  if (!current_) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !filled_.empty() || ended_; });
    // Reached only after ended_ with nothing left. error_ is never cleared, so every later read
    // repeats it.
    if (filled_.empty()) {
      if (error_) return std::unexpected(*error_);
      return 0;
    }
    current_ = filled_.front();
    filled_.pop_front();
    current_pos_ = 0;
  }
  // One filled buffer can serve many calls: 262144 bytes read 4096 at a time take 64 calls.
  const std::size_t n = std::min(buf.size(), current_->size - current_pos_);
  std::memcpy(buf.data(), buffers_[current_->buffer].get() + current_pos_, n);
  current_pos_ += n;
  // The buffer goes back to free_ only once fully consumed, and the notify wakes a worker waiting
  // for it.
  if (current_pos_ == current_->size) {
    {
      std::lock_guard lk(m_);
      free_.push_back(current_->buffer);
    }
    cv_.notify_all();
    current_.reset();
  }
  return n;
}

// ---------------------------------------------------------------------------
// WriteBehindSink

WriteBehindSink::WriteBehindSink(ByteSink& inner, OverlapOptions options)
    : inner_(inner), options_(checked(std::move(options))) {}

WriteBehindSink::~WriteBehindSink() {
  if (!worker_.joinable()) return;
  bool busy = false;
  {
    std::lock_guard lk(m_);
    stop_ = true;
    // wake is needed only when the worker is inside a write of the inner sink.
    busy = busy_;
  }
  cv_.notify_all();
  if (busy && options_.wake) options_.wake();
  worker_.join();
}

void WriteBehindSink::run() {
  std::unique_lock lk(m_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !queued_.empty(); });
    // stop_ wins over queued buffers, so data still queued at destruction is dropped.
    if (stop_) break;
    const Filled f = queued_.front();
    queued_.pop_front();
    // After an error, queued buffers are only recycled, never written.
    if (!error_) {
      // busy_ is set before unlocking, so flush never sees an empty queue while a write is still
      // pending.
      busy_ = true;
      lk.unlock();
      auto st = inner_.write_all(ByteSpan(buffers_[f.buffer].get(), f.size));
      lk.lock();
      busy_ = false;
      // Only the first error is kept.
      if (!st && !error_) error_ = st.error();
    }
    free_.push_back(f.buffer);
    cv_.notify_all();
  }
}

Status WriteBehindSink::take_free_buffer() {
  if (!started_) {
    started_ = true;
    buffers_ = make_buffers(options_);
    for (std::size_t i = 0; i < buffers_.size(); ++i) free_.push_back(i);
  }
  // Nothing is then in the worker's hands, so a buffer is free: inline hand-overs return theirs at
  // once, and before the worker starts only one buffer is ever taken.
  if (inline_ || !worker_.joinable()) {
    // Nothing is in the worker's hands: every buffer is free.
    std::lock_guard lk(m_);
    filling_ = free_.front();
    free_.pop_front();
    return {};
  }
  std::unique_lock lk(m_);
  // An error ends the wait even when free buffers remain.
  cv_.wait(lk, [&] { return !free_.empty() || error_; });
  if (error_) return std::unexpected(*error_);
  filling_ = free_.front();
  free_.pop_front();
  return {};
}

Status WriteBehindSink::hand_over() {
  if (!filling_ || filling_used_ == 0) return {};
  // This runs only from write_all on a full buffer, because flush writes directly while no worker
  // exists. That first full buffer starts the worker.
  if (!worker_.joinable() && !inline_) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;
    }
  }
  const Filled f{*filling_, filling_used_};
  filling_.reset();
  filling_used_ = 0;
  if (inline_) {
    auto st = inner_.write_all(ByteSpan(buffers_[f.buffer].get(), f.size));
    std::lock_guard lk(m_);
    free_.push_back(f.buffer);
    // The first inline error is kept and repeated by later calls.
    if (!st && !inline_error_) inline_error_ = st.error();
    if (inline_error_) return std::unexpected(*inline_error_);
    return {};
  }
  {
    std::lock_guard lk(m_);
    // The worker has failed, so the buffer is recycled instead of queued.
    if (error_) {
      free_.push_back(f.buffer);
      return std::unexpected(*error_);
    }
    queued_.push_back(f);
  }
  cv_.notify_all();
  return {};
}

Status WriteBehindSink::write_all(ByteSpan data) {
  if (inline_error_) return std::unexpected(*inline_error_);
  if (worker_.joinable()) {
    std::lock_guard lk(m_);
    if (error_) return std::unexpected(*error_);
  }
  while (!data.empty()) {
    if (!filling_) {
      if (auto st = take_free_buffer(); !st) return st;
    }
    // With buffer_size 262144, 262000 used and 1000 bytes given, 144 bytes are copied, the buffer
    // is handed over, and 856 go to the next buffer.
    const std::size_t n = std::min(data.size(), options_.buffer_size - filling_used_);
    std::memcpy(buffers_[*filling_].get() + filling_used_, data.data(), n);
    filling_used_ += n;
    data = data.subspan(n);
    if (filling_used_ == options_.buffer_size) {
      if (auto st = hand_over(); !st) return st;
    }
  }
  return {};
}

Status WriteBehindSink::flush() {
  if (inline_error_) return std::unexpected(*inline_error_);
  if (!worker_.joinable() && !inline_) {
    // Everything still fits in one buffer: write it here, no thread needed.
    if (filling_ && filling_used_ > 0) {
      auto st = inner_.write_all(ByteSpan(buffers_[*filling_].get(), filling_used_));
      // filling_ is kept with used reset to 0, so the next write reuses the same buffer.
      filling_used_ = 0;
      if (!st) {
        inline_error_ = st.error();
        return st;
      }
    }
    return inner_.flush();
  }
  if (auto st = hand_over(); !st) return st;
  if (!inline_) {
    std::unique_lock lk(m_);
    // Waits until every queued write is done and the worker is idle, or an error appears.
    cv_.wait(lk, [&] { return (queued_.empty() && !busy_) || error_; });
    if (error_) return std::unexpected(*error_);
  }
  // The worker is idle: the inner sink is ours until the next hand-over.
  auto st = inner_.flush();
  // The flush error is stored in the slot of the active mode, so later calls fail too.
  if (!st) {
    if (inline_) {
      inline_error_ = st.error();
    } else {
      std::lock_guard lk(m_);
      if (!error_) error_ = st.error();
    }
  }
  return st;
}

}  // namespace brisvane
