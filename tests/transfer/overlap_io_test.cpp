/*
 * Tests PrefetchSource, which reads ahead of its consumer from an inner ByteSource on a worker,
 * and WriteBehindSink, which passes its writes to an inner ByteSink from a worker. Fake sources
 * and sinks can hand out short reads, never end, fail after a set amount, or block on a Gate until
 * released. The tests check that every byte arrives once and in order, and that read-ahead stays
 * within the buffers. They also check that a first error surfaces after the bytes before it and
 * then sticks. Finally, they check that destruction joins the worker, calling the wake option only
 * when the worker is blocked inside an inner call.
 */
#include "lib/overlap_io.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace brisvane {
namespace {

using namespace std::chrono_literals;

// The same seed always gives the same bytes, so a test can rebuild its expected data; tests that
// need two different buffers pass different seeds (1, 2, 3, 11).
Bytes pattern(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Reads everything with reads of the given sizes (in a cycle).
Result<Bytes> drain(ByteSource& src, std::vector<std::size_t> sizes) {
  Bytes out;
  std::size_t i = 0;
  for (;;) {
    // Read sizes cycle through `sizes`, which must not be empty; with {17, 4096} the reads ask for
    // 17, 4096, 17, 4096 and so on.
    Bytes buf(sizes[i++ % sizes.size()]);
    auto n = src.read_some(buf);
    if (!n) return std::unexpected(n.error());
    // A zero-byte read is the end of input; an error instead returns at once, discarding what was
    // gathered.
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Only the buffer count and size differ from the defaults, so `wake` stays empty.
OverlapOptions small(std::size_t buffers, std::size_t size) {
  OverlapOptions o;
  o.buffers = buffers;
  o.buffer_size = size;
  return o;
}

// Gives `good` bytes of a pattern, then fails with `error` on every read.
class FailingSource final : public ByteSource {
 public:
  FailingSource(Bytes data, IoError error) : data_(std::move(data)), error_(std::move(error)) {}
  Result<std::size_t> read_some(MutableByteSpan buf) override {
    ++reads;
    if (pos_ == data_.size()) return std::unexpected(error_);
    // At most 3 bytes per read, so the worker needs many inner reads per buffer. Once the data
    // runs out, every read fails and none returns 0: for 500 bytes, 166 reads of 3 and one of 2,
    // then the error.
    const std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{3}});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  // Atomic because the worker thread calls read_some.
  std::atomic<int> reads{0};

 private:
  Bytes data_;
  IoError error_;
  std::size_t pos_ = 0;
};

// Never ends; counts what was taken from it.
class EndlessSource final : public ByteSource {
 public:
  Result<std::size_t> read_some(MutableByteSpan buf) override {
    // Always fills the whole buffer and never reports an end, so `taken` equals exactly what the
    // worker asked for.
    std::fill(buf.begin(), buf.end(), std::uint8_t{0x5a});
    taken += buf.size();
    return buf.size();
  }
  std::atomic<std::uint64_t> taken{0};
};

// Blocks in every call until released (as a stalled connection would); then
// fails.
class Gate {
 public:
  // `entered_` is set before blocking so that wait_entered can tell the caller is now stuck inside
  // the inner call. Once released, later calls pass straight through.
  void wait_released() {
    std::unique_lock lk(m_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
  }
  void wait_entered() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lk(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

class StalledSource final : public ByteSource {
 public:
  explicit StalledSource(Gate& gate) : gate_(gate) {}
  // After release, every call fails without bytes, as a connection shut down under a blocked read
  // would.
  Result<std::size_t> read_some(MutableByteSpan) override {
    gate_.wait_released();
    return std::unexpected(IoError{IoKind::ConnectionAborted, "shut down"});
  }

 private:
  Gate& gate_;
};

class StalledSink final : public ByteSink {
 public:
  explicit StalledSink(Gate& gate) : gate_(gate) {}
  // Same as StalledSource, for writes, with BrokenPipe.
  Status write_all(ByteSpan) override {
    gate_.wait_released();
    return std::unexpected(IoError{IoKind::BrokenPipe, "shut down"});
  }

 private:
  Gate& gate_;
};

// Accepts `good` writes, then fails every one; records what it accepted.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(int good, bool slow = false) : good_(good), slow_(slow) {}
  Status write_all(ByteSpan data) override {
    // The sleep makes the worker lag behind the writer, so buffers fill and a failure arrives
    // while writes are still coming in.
    if (slow_) std::this_thread::sleep_for(1ms);
    ++calls;
    // `calls` counts the failing call too: with good = 2, the third call fails and calls ends at
    // 3. Only accepted writes are kept in `data_`.
    if (calls > good_) return std::unexpected(IoError{IoKind::StorageFull, "disk full"});
    data_.insert(data_.end(), data.begin(), data.end());
    return {};
  }
  Status flush() override {
    ++flushes;
    // A failed flush is still counted.
    if (fail_flush) return std::unexpected(IoError{IoKind::Os, "flush failed"});
    return {};
  }
  Bytes data_;
  int calls = 0;
  int flushes = 0;
  bool fail_flush = false;

 private:
  int good_;
  bool slow_;
};

// --- PrefetchSource -------------------------------------------------------------

struct PrefetchCase {
  const char* name;
  std::size_t size;
  std::vector<std::size_t> inner_chunks;  // short reads of the inner source
  std::vector<std::size_t> outer_reads;   // read sizes of the consumer
  std::size_t buffers;
  std::size_t buffer_size;
};

class PrefetchOrder : public ::testing::TestWithParam<PrefetchCase> {};

TEST_P(PrefetchOrder, HandsOutEveryByteInOrder) {
  const PrefetchCase& c = GetParam();
  const Bytes data = pattern(c.size);
  MemorySource inner(data, c.inner_chunks);
  PrefetchSource ahead(inner, small(c.buffers, c.buffer_size));
  auto got = drain(ahead, c.outer_reads);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, data);
  // The end stays the end.
  Bytes one(1);
  // After the end, further reads keep returning 0 rather than an error or blocking.
  EXPECT_EQ(ahead.read_some(one).value(), 0u);
  EXPECT_EQ(ahead.read_some(one).value(), 0u);
}

// The rows cover empty input and one-byte consumer reads. They also cover short inner reads and a
// consumer asking for 300000 bytes when only 2×4096 are buffered. The last two are a single buffer
// and three full 262144-byte buffers plus an 11-byte tail.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrefetchOrder,
    ::testing::Values(
        PrefetchCase{"Empty", 0, {}, {100}, 3, 16},
        PrefetchCase{"OneByteReads", 1000, {}, {1}, 3, 64},
        PrefetchCase{"ShortInnerReads", 5000, {1, 7, 3, 100}, {33}, 3, 64},
        PrefetchCase{"ConsumerLargerThanBuffers", 100000, {}, {300000}, 2, 4096},
        PrefetchCase{"OneBuffer", 10000, {5, 900}, {17, 4096}, 1, 512},
        PrefetchCase{"ChunkSized", 3 * 262144 + 11, {}, {262144}, 3, 262144}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PrefetchSource, LimitIsNeverReadPast) {
  const Bytes data = pattern(1000);
  MemorySource inner(data, {7});
  {
    // With inner reads of 7, the limit 600 is not a multiple (85×7 = 595), so the last inner read
    // must be cut to 5 bytes.
    PrefetchSource ahead(inner, small(3, 64), 600);
    auto got = drain(ahead, {50});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Bytes(data.begin(), data.begin() + 600));
  }
  // What follows the limit is still there for the next reader.
  EXPECT_EQ(inner.position(), 600u);
}

TEST(PrefetchSource, ZeroLimitReadsNothing) {
  const Bytes data = pattern(10);
  MemorySource inner(data);
  // With a zero limit the first read already reports the end, and the inner source is never
  // touched.
  PrefetchSource ahead(inner, {}, 0);
  Bytes buf(10);
  EXPECT_EQ(ahead.read_some(buf).value(), 0u);
  EXPECT_EQ(inner.position(), 0u);
}

TEST(PrefetchSource, ErrorComesAfterTheBytesBeforeItAndStays) {
  const Bytes data = pattern(500);
  FailingSource inner(data, IoError{IoKind::ConnectionReset, "reset"});
  PrefetchSource ahead(inner, small(3, 64));
  Bytes got;
  Bytes buf(40);
  IoError error;
  for (;;) {
    auto n = ahead.read_some(buf);
    if (!n) {
      error = n.error();
      break;
    }
    // The error must take the place of the end; a 0 here would hide it.
    ASSERT_NE(*n, 0u) << "end reported instead of the error";
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(error, (IoError{IoKind::ConnectionReset, "reset"}));
  // The error sticks: a later read reports it again.
  auto again = ahead.read_some(buf);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "reset");
}

TEST(PrefetchSource, ReadExactReportsEndOfInput) {
  const Bytes data = pattern(10);
  MemorySource inner(data);
  PrefetchSource ahead(inner, small(2, 4));
  // Asking for 11 of 10 bytes fails with UnexpectedEof instead of returning a short count.
  Bytes buf(11);
  auto st = ahead.read_exact(buf);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, IoKind::UnexpectedEof);
}

TEST(PrefetchSource, ReadsAheadOnlyAsFarAsItsBuffers) {
  EndlessSource inner;
  {
    PrefetchSource ahead(inner, small(3, 100));
    Bytes one(1);
    ASSERT_EQ(ahead.read_some(one).value(), 1u);
    // Gives the worker time to fill every free buffer; the bound is 3 buffers × 100 bytes.
    std::this_thread::sleep_for(50ms);
    // The buffer being consumed plus the others: never more.
    EXPECT_LE(inner.taken.load(), 300u);
  }
}

TEST(PrefetchSource, DestroyedEarlyWhileTheWorkerWaitsForSpace) {
  EndlessSource inner;
  // After the 10-byte read, the worker fills the rest and then waits for space, since this source
  // never ends; reset must end that wait.
  auto ahead = std::make_unique<PrefetchSource>(inner, small(2, 1000));
  Bytes buf(10);
  ASSERT_EQ(ahead->read_some(buf).value(), 10u);
  ahead.reset();  // joins without hanging
  SUCCEED();
}

TEST(PrefetchSource, ErrorOfABlockedReadReachesTheReader) {
  Gate gate;
  StalledSource inner(gate);
  std::atomic<int> woken{0};
  OverlapOptions o;
  o.wake = [&] { ++woken; };
  auto ahead = std::make_unique<PrefetchSource>(inner, o);
  // Starts as a success so that the assertion shows the reader really stored an error.
  Result<std::size_t> result = 0;
  std::thread reader([&] {
    Bytes buf(4);
    result = ahead->read_some(buf);
  });
  // Release only once the worker is blocked inside the inner read, so the reader is waiting on it.
  gate.wait_entered();
  gate.release();  // the inner read fails; the waiting reader gets the error
  reader.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoKind::ConnectionAborted);
  ahead.reset();
  // The worker has already ended with the error before destruction, so there is nothing to wake.
  EXPECT_EQ(woken.load(), 0) << "a worker that has ended needs no wake";
}

// Returns one byte at once, then blocks until released.
class TwoStepSource final : public ByteSource {
 public:
  explicit TwoStepSource(Gate& g) : g_(g) {}
  Result<std::size_t> read_some(MutableByteSpan buf) override {
    if (!first_done_) {
      first_done_ = true;
      // Writes buf[0] without a size check, so callers must pass a non-empty buffer.
      buf[0] = 1;
      return 1;
    }
    g_.wait_released();
    return std::unexpected(IoError{IoKind::ConnectionAborted, "shut down"});
  }

 private:
  Gate& g_;
  bool first_done_ = false;
};

TEST(PrefetchSource, DestroyedWhileTheInnerReadBlocksCallsWake) {
  Gate gate;
  TwoStepSource inner(gate);
  std::atomic<int> woken{0};
  OverlapOptions o;
  // The wake must unblock the inner call, here by releasing the gate; otherwise the destructor's
  // join would wait forever.
  o.wake = [&] {
    ++woken;
    gate.release();
  };
  {
    PrefetchSource ahead(inner, o);
    Bytes buf(1);
    ASSERT_EQ(ahead.read_some(buf).value(), 1u);
    // After handing out the first byte, the worker went on to the second inner read, which blocks.
    gate.wait_entered();  // the worker is now blocked inside the inner read
  }  // destructor: wake, then join
  EXPECT_EQ(woken.load(), 1);
}

// --- WriteBehindSink -------------------------------------------------------------

struct WriteCase {
  const char* name;
  std::size_t size;
  std::vector<std::size_t> writes;  // sizes of the writes, in a cycle
  std::size_t buffers;
  std::size_t buffer_size;
};

class WriteBehindOrder : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteBehindOrder, WritesEveryByteInOrder) {
  const WriteCase& c = GetParam();
  const Bytes data = pattern(c.size, 11);
  // A `good` count of 1<<30 means this sink never fails in these cases.
  FailingSink inner(1 << 30, /*slow=*/false);
  {
    WriteBehindSink behind(inner, small(c.buffers, c.buffer_size));
    std::size_t pos = 0;
    std::size_t i = 0;
    while (pos < data.size()) {
      const std::size_t n = std::min(c.writes[i++ % c.writes.size()], data.size() - pos);
      ASSERT_TRUE(behind.write_all(ByteSpan(data.data() + pos, n)));
      pos += n;
    }
    // The test expects flush to pass the inner sink's flush exactly once and to leave every byte
    // already written.
    ASSERT_TRUE(behind.flush());
    // flush() returned: everything is in the inner sink now.
    EXPECT_EQ(inner.data_, data);
    EXPECT_EQ(inner.flushes, 1);
  }
  // Destruction after flush adds nothing more.
  EXPECT_EQ(inner.data_, data);
}

// ChunkSized alternates writes of 8 and 262144, so writes straddle buffer boundaries.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteBehindOrder,
    ::testing::Values(WriteCase{"Empty", 0, {1}, 3, 64},
                      WriteCase{"FitsOneBuffer", 50, {7}, 3, 64},
                      WriteCase{"SmallWrites", 5000, {1, 13, 64, 3}, 3, 64},
                      WriteCase{"WritesLargerThanBuffers", 100000, {30000}, 2, 4096},
                      WriteCase{"OneBuffer", 10000, {5, 900}, 1, 512},
                      WriteCase{"ChunkSized", 3 * 262144 + 11, {8, 262144}, 3, 262144}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(WriteBehindSink, SeveralFlushesEachCompleteTheirBytes) {
  FailingSink inner(1 << 30, /*slow=*/true);
  // 35 bytes over 10-byte buffers leave a 5-byte partial buffer, which flush must still deliver.
  WriteBehindSink behind(inner, small(2, 10));
  const Bytes a = pattern(35, 1);
  const Bytes b = pattern(7, 2);
  ASSERT_TRUE(behind.write_all(a));
  ASSERT_TRUE(behind.flush());
  EXPECT_EQ(inner.data_, a);
  ASSERT_TRUE(behind.write_all(b));
  ASSERT_TRUE(behind.flush());
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(inner.data_, both);
  EXPECT_EQ(inner.flushes, 2);
}

TEST(WriteBehindSink, FirstErrorSurfacesAndNothingIsWrittenAfterIt) {
  // Writes of 10 fill one 10-byte buffer each. The test expects two accepted inner writes (20
  // bytes) and a third that fails, then no further inner write.
  FailingSink inner(/*good=*/2, /*slow=*/true);
  WriteBehindSink behind(inner, small(3, 10));
  const Bytes data = pattern(200, 3);
  Status st;
  std::size_t pos = 0;
  while (pos < data.size()) {
    st = behind.write_all(ByteSpan(data.data() + pos, 10));
    if (!st) break;
    pos += 10;
  }
  // If every write_all was accepted before the error reached the writer, flush must report it.
  if (st) st = behind.flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), (IoError{IoKind::StorageFull, "disk full"}));
  // Sticky: every later call reports the same error.
  auto again = behind.write_all(ByteSpan(data.data(), 1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "disk full");
  ASSERT_FALSE(behind.flush());
  // After an error the inner sink's flush is never called.
  EXPECT_EQ(inner.flushes, 0) << "the inner sink is not finished after an error";
  // Exactly the prefix before the failed write reached the sink, once.
  EXPECT_EQ(inner.data_, Bytes(data.begin(), data.begin() + 20));
  EXPECT_EQ(inner.calls, 3);
}

TEST(WriteBehindSink, InlineFlushErrorIsReported) {
  FailingSink inner(1 << 30);
  inner.fail_flush = true;
  WriteBehindSink behind(inner, small(3, 64));
  // The 10 bytes fit within one 64-byte buffer; the inner flush failure must still come back from
  // flush.
  ASSERT_TRUE(behind.write_all(pattern(10)));
  auto st = behind.flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "flush failed");
}

TEST(WriteBehindSink, ThreadedFlushErrorIsReportedAndStays) {
  FailingSink inner(1 << 30);
  inner.fail_flush = true;
  WriteBehindSink behind(inner, small(2, 8));
  // 100 bytes over 8-byte buffers must pass through the worker; the failed flush then also makes
  // later writes fail.
  ASSERT_TRUE(behind.write_all(pattern(100)));
  ASSERT_FALSE(behind.flush());
  EXPECT_FALSE(behind.write_all(pattern(1)));
}

TEST(WriteBehindSink, DestroyedWithoutFlushDropsTheRestAndDoesNotHang) {
  FailingSink inner(1 << 30, /*slow=*/true);
  {
    WriteBehindSink behind(inner, small(3, 10));
    // 1000 bytes over 10-byte buffers into a slow sink: destruction may drop what was not yet
    // written, but must not flush.
    ASSERT_TRUE(behind.write_all(pattern(1000)));
  }
  EXPECT_LE(inner.data_.size(), 1000u);
  EXPECT_EQ(inner.flushes, 0);
}

TEST(WriteBehindSink, DestroyedWhileTheInnerWriteBlocksCallsWake) {
  Gate gate;
  StalledSink inner(gate);
  std::atomic<int> woken{0};
  OverlapOptions o = small(2, 8);
  o.wake = [&] {
    ++woken;
    gate.release();
  };
  {
    WriteBehindSink behind(inner, o);
    // 8 bytes fill the 8-byte buffer exactly.
    ASSERT_TRUE(behind.write_all(pattern(8)));  // one full buffer: handed over
    gate.wait_entered();
  }
  EXPECT_EQ(woken.load(), 1);
}

TEST(WriteBehindSink, WriterWaitingForABufferSeesTheError) {
  Gate gate;
  StalledSink inner(gate);
  // With one buffer, the writer has none left while the worker is blocked. The second write_all
  // waits for it and must get the inner error instead of hanging.
  WriteBehindSink behind(inner, small(1, 8));
  ASSERT_TRUE(behind.write_all(pattern(8)));  // the only buffer is now with the worker
  gate.wait_entered();
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    gate.release();
  });
  auto st = behind.write_all(pattern(8));  // waits for the buffer, gets the error
  releaser.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, IoKind::BrokenPipe);
}

}  // namespace
}  // namespace brisvane
