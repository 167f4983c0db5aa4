#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "lib/bytes.hpp"

namespace brisvane {
namespace {

Bytes counting(std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

TEST(MemorySource, ReadSomeFollowsTheChunkCycle) {
  Bytes data = counting(12);
  MemorySource src(data, {1, 3, 0, 5});
  std::vector<std::size_t> sizes;
  Bytes all;
  std::uint8_t buf[64];
  for (;;) {
    auto n = src.read_some(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    sizes.push_back(*n);
    all.insert(all.end(), buf, buf + *n);
  }
  // A zero in the cycle still moves one byte, so a reader never sees a false
  // end of input; the last piece is cut at the end of the data.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 3, 1, 5, 1, 1}));
  EXPECT_EQ(all, data);
  EXPECT_EQ(src.remaining(), 0u);
  EXPECT_EQ(src.position(), 12u);
}

TEST(MemorySource, ReadExactCrossesChunksAndReportsAnEarlyEnd) {
  Bytes data = counting(10);
  MemorySource src(data, {2, 1});
  Bytes first(7);
  ASSERT_TRUE(src.read_exact(first).has_value());
  EXPECT_EQ(first, Bytes(data.begin(), data.begin() + 7));
  Bytes empty;
  EXPECT_TRUE(src.read_exact(empty).has_value());

  Bytes rest(5);
  auto r = src.read_exact(rest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof);
  EXPECT_EQ(src.remaining(), 0u);
}

TEST(MemorySource, WithoutCycleReadsAsMuchAsFits) {
  Bytes data = counting(5);
  MemorySource src(data);
  std::uint8_t buf[3];
  EXPECT_EQ(src.read_some(buf), 3u);
  EXPECT_EQ(src.read_some(buf), 2u);
  EXPECT_EQ(src.read_some(buf), 0u);
}

// A source that fails after some bytes: read_exact passes that error on
// unchanged rather than turning it into an end of input.
class FailingSource final : public ByteSource {
 public:
  Result<std::size_t> read_some(MutableByteSpan buf) override {
    if (given_ >= 4) return fail(IoKind::ConnectionReset, "connection reset");
    buf[0] = 1;
    ++given_;
    return 1;
  }

 private:
  int given_ = 0;
};

TEST(ByteSource, ReadExactPassesOnTheSourceError) {
  FailingSource src;
  Bytes buf(8);
  auto r = src.read_exact(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoKind::ConnectionReset);
}

TEST(MemorySink, CollectsWritesAndCountsFlushes) {
  MemorySink sink;
  ASSERT_TRUE(sink.write_all(as_bytes("ab")).has_value());
  ASSERT_TRUE(sink.write_all(as_bytes("")).has_value());
  ASSERT_TRUE(sink.write_all(as_bytes("c")).has_value());
  ASSERT_TRUE(sink.flush().has_value());
  EXPECT_EQ(sink.data, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(sink.flushes, 1);
}

}  // namespace
}  // namespace brisvane
