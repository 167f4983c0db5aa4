/*
 * Tests the file layer: FileSink buffers writes over a UniqueFd until flush or close, FileSource
 * reads from an opened handle, and create_new_file and open_file_for_reading set the rules for
 * opening. The cases check a byte-exact round trip across buffer-boundary sizes, that small writes
 * are held back, short reads and write failures mapped to IoKind values with the system's text,
 * rejection of non-regular files, and exclusive creation. A final case checks that a handle closes
 * once and stays empty after a move.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/file_io.hpp"
#include "support/temp_dir.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Deterministic filler: each byte is the top byte of a linear congruential step, so the round trip
// compares against a fixed, varied pattern.
Bytes pattern_bytes(std::size_t n) {
  Bytes out(n);
  std::uint32_t x = 0x12345678;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Writes in a cycle of sizes around the buffer size (below, at, above, more
// than two buffers) so every branch of the buffering meets every other, then
// reads back with odd buffer sizes.
TEST(FileIo, RoundTripWithOddSizes) {
  TempDir dir;
  const fs::path path = dir.path() / "data.bin";
  // An odd total that the write cycle does not divide evenly, so the last write is a partial one.
  const Bytes data = pattern_bytes(3'000'017);
  const std::vector<std::size_t> writes = {1, 7, 262143, 262144, 262145, 3, 524289, 100000};

  auto created = create_new_file(path);
  ASSERT_TRUE(created) << created.error().text;
  FileSink sink(std::move(*created));
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < data.size(); ++i) {
    // The last write is clipped to whatever is left of the data.
    const std::size_t n = std::min(writes[i % writes.size()], data.size() - pos);
    ASSERT_TRUE(sink.write_all(ByteSpan(data).subspan(pos, n)));
    pos += n;
  }
  // Closing must flush what is still buffered before the file is read back.
  ASSERT_TRUE(sink.close());

  auto opened = open_file_for_reading(path);
  ASSERT_TRUE(opened) << opened.error().text;
  // Checks the size on disk before reading, so a lost or doubled block would show up here too.
  auto size = file_size(*opened);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, data.size());

  FileSource source(std::move(*opened));
  Bytes back;
  const std::vector<std::size_t> reads = {1, 4093, 262144, 17, 700001};
  // Reads in a cycle of sizes until read_some returns 0 at end of file, keeping only the bytes
  // actually returned.
  for (std::size_t i = 0;; ++i) {
    Bytes buf(reads[i % reads.size()]);
    auto n = source.read_some(buf);
    ASSERT_TRUE(n) << n.error().text;
    if (*n == 0) break;
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(back, data);
}

TEST(FileIo, SmallWritesStayBufferedUntilFlush) {
  TempDir dir;
  const fs::path path = dir.path() / "buffered.bin";
  auto created = create_new_file(path);
  ASSERT_TRUE(created);
  FileSink sink(std::move(*created));
  const Bytes data = pattern_bytes(1000);
  // 100 writes of 1000 bytes, 100000 in all, still fit in the sink's buffer.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(sink.write_all(data));
  // Nothing has reached the file before the flush.
  EXPECT_EQ(fs::file_size(path), 0u);
  ASSERT_TRUE(sink.flush());
  EXPECT_EQ(fs::file_size(path), 100000u);
  ASSERT_TRUE(sink.close());
  // After close the sink's handle no longer holds a descriptor.
  EXPECT_FALSE(sink.handle().valid());
}

TEST(FileIo, ReadExactPastTheEndIsUnexpectedEof) {
  TempDir dir;
  const fs::path path = dir.path() / "short.bin";
  {
    auto created = create_new_file(path);
    ASSERT_TRUE(created);
    FileSink sink(std::move(*created));
    ASSERT_TRUE(sink.write_all(as_bytes("12345")));
    ASSERT_TRUE(sink.close());
  }
  auto opened = open_file_for_reading(path);
  ASSERT_TRUE(opened);
  FileSource source(std::move(*opened));
  // One byte more than the five the file holds.
  Bytes buf(6);
  auto r = source.read_exact(buf);
  ASSERT_FALSE(r);
  // read_exact reports a short file as UnexpectedEof, not as a plain short count.
  EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof);
}

TEST(FileIo, WriteErrorsCarryTheSystemReason) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Every write to /dev/full fails with ENOSPC, and that is what drives the error mapping here.
  FileSink sink(UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
  ASSERT_TRUE(sink.handle().valid());
  // A small write only fills the buffer, so it succeeds; the failure shows up at flush.
  ASSERT_TRUE(sink.write_all(as_bytes("buffered")));  // still in memory
  auto flushed = sink.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().kind, IoKind::StorageFull);
  // The error text is the system's strerror message for ENOSPC.
  EXPECT_EQ(flushed.error().text, "No space left on device");
  // A write larger than the buffer goes to the file directly and fails there.
  auto big = sink.write_all(pattern_bytes(600000));
  // 600000 bytes exceeds the buffer, so this write goes straight to the descriptor and fails at
  // once.
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, IoKind::StorageFull);
}

TEST(FileIo, OpenForReadingRefusesWhatIsNotARegularFile) {
  TempDir dir;
  const fs::path fifo = dir.path() / "pipe";
  // Creates a FIFO with no writer attached.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Must return at once: a FIFO without a writer would block a plain open.
  auto from_fifo = open_file_for_reading(fifo);
  ASSERT_FALSE(from_fifo);
  // A FIFO is rejected with kNotRegularFile and kind Other, not with a system error.
  EXPECT_EQ(from_fifo.error().text, kNotRegularFile);
  EXPECT_EQ(from_fifo.error().kind, IoKind::Other);

  // A directory gets the same not-a-regular-file error.
  auto from_folder = open_file_for_reading(dir.path());
  ASSERT_FALSE(from_folder);
  EXPECT_EQ(from_folder.error().text, kNotRegularFile);

  // A missing path keeps the system's errno mapping and text.
  auto missing = open_file_for_reading(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

TEST(FileIo, OpenedFileReadsBlockingAndFollowsLinks) {
  TempDir dir;
  const fs::path target = dir.path() / "t.txt";
  {
    auto created = create_new_file(target);
    ASSERT_TRUE(created);
    FileSink sink(std::move(*created));
    ASSERT_TRUE(sink.write_all(as_bytes("abc")));
    ASSERT_TRUE(sink.close());
  }
  // Opening goes through a symlink to its target.
  fs::create_symlink(target, dir.path() / "link");
  auto opened = open_file_for_reading(dir.path() / "link");
  ASSERT_TRUE(opened);
  // The descriptor handed back must be in blocking mode.
  EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
  auto size = file_size(*opened);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 3u);
}

TEST(FileIo, CreateNewNeverReusesAName) {
  TempDir dir;
  const fs::path path = dir.path() / "once";
  // The mode bits on disk must be exactly 0600.
  auto first = create_new_file(path, 0600);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Creating an existing name fails with AlreadyExists and leaves the file alone.
  auto again = create_new_file(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoKind::AlreadyExists);

  // A dangling link counts as taken, and its target is not created.
  const fs::path link = dir.path() / "dangling";
  fs::create_symlink(dir.path() / "nowhere", link);
  // Creation does not follow a dangling link, and no file is made at the link's target.
  auto through_link = create_new_file(link);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind, IoKind::AlreadyExists);
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(FileIo, HandleClosesOnceAndMoves) {
  TempDir dir;
  auto created = create_new_file(dir.path() / "h");
  ASSERT_TRUE(created);
  const int fd = created->get();
  UniqueFd moved = std::move(*created);
  // A moved-from handle is empty, and the new one owns the same descriptor number.
  EXPECT_FALSE(created->valid());
  EXPECT_EQ(moved.get(), fd);
  ASSERT_TRUE(moved.close());
  EXPECT_FALSE(moved.valid());
  // fcntl failing on the old number shows the descriptor was released.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // really closed
  EXPECT_TRUE(moved.close());           // closing an empty handle is a no-op
}

}  // namespace
}  // namespace brisvane
