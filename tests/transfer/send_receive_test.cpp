// Clips, files and folders between two engines over loopback sockets.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "engine/receive_files.hpp"
#include "proto/transfer.hpp"
#include "loopback.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Seeded mt19937 output, so the same size and seed always give the same bytes. The sender and the
// expected value therefore match, while different seeds give files with different content.
Bytes pattern(std::size_t n, unsigned seed = 3) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Creates any missing parent folders first, so callers can write straight into nested paths.
void write_file(const fs::path& p, ByteSpan data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// An unreadable or missing file reads as an empty byte vector.
Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Every file below `dir`, relative, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  // Folders get a trailing "/" so an empty or intermediate folder still shows up; a missing `dir`
  // gives an empty list.
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).native() + (e.is_directory() ? "/" : ""));
  }
  // Sorted so the comparison does not depend on the order the directory iterator walks.
  std::sort(out.begin(), out.end());
  return out;
}

// umask can only be read by setting it, so the old mask is put back at once.
mode_t process_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// --- Clips -------------------------------------------------------------------------

struct ClipCase {
  const char* name;
  const char* mime;
  std::size_t size;
  const char* kind;
};

class ClipSend : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipSend, ArrivesWhole) {
  const ClipCase& c = GetParam();
  Node a("Alpha"), b("Beta");
  pair(a, b);
  const Bytes content = pattern(c.size);
  auto sent = send_clipboard(*a.engine, c.mime, content, {b.id()});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 1u);

  // The answer came after delivery: the event is already there.
  auto clips = b.recorder.all<events::ClipReceived>();
  ASSERT_EQ(clips.size(), 1u);
  // The name Alpha has in Beta's pairing, not a name carried with the clip.
  EXPECT_EQ(clips[0].from, "Alpha");  // the paired name
  EXPECT_EQ(clips[0].mime, c.mime);
  EXPECT_EQ(clips[0].data, content);

  auto sent_events = a.recorder.all<events::Transfer>();
  ASSERT_EQ(sent_events.size(), 1u);
  EXPECT_EQ(sent_events[0].kind, c.kind);
  EXPECT_EQ(sent_events[0].direction, "send");
  EXPECT_EQ(sent_events[0].route, "lan");
  // The byte count is the clip's size, which is 0 in the Empty case.
  EXPECT_EQ(sent_events[0].bytes, c.size);
  EXPECT_TRUE(sent_events[0].ok);
  auto received_events = b.recorder.all<events::Transfer>();
  ASSERT_EQ(received_events.size(), 1u);
  EXPECT_EQ(received_events[0].direction, "receive");
  EXPECT_EQ(received_events[0].kind, c.kind);
  EXPECT_TRUE(received_events[0].ok);
  // The engine records no history entry for a clip, on either side.
  EXPECT_TRUE(a.recorder.history().empty());
  EXPECT_TRUE(b.recorder.history().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ClipSend,
                         ::testing::Values(ClipCase{"Text", "text/plain", 300, "clipboard_text"},
                                           ClipCase{"Image", "image/png", 700000, "clipboard_image"},
                                           // The last size written and read in one piece,
                                           // and the first that streams through helper threads.
                                           ClipCase{"OneChunk", "text/plain", kTransferChunk,
                                                    "clipboard_text"},
                                           ClipCase{"OneChunkAndAByte", "text/plain",
                                                    kTransferChunk + 1, "clipboard_text"},
                                           ClipCase{"Empty", "text/plain", 0, "clipboard_text"}),
                         [](const auto& p) { return std::string(p.param.name); });

// Exactly kMaxClipSize bytes arrive whole; one byte more is refused before anything goes out, so
// the Transfer count stays at the first send's single event.
TEST(ClipSend, LimitIsFiftyMebibytes) {
  Node a("Alpha"), b("Beta");
  pair(a, b);
  Bytes content(kMaxClipSize, 0x42);
  auto sent = send_clipboard(*a.engine, "text/plain", content, {b.id()});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 1u);
  auto clips = b.recorder.all<events::ClipReceived>();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].data.size(), kMaxClipSize);

  content.push_back(0x42);
  auto refused = send_clipboard(*a.engine, "text/plain", content, {b.id()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The clipboard is larger than 50 MB");
  EXPECT_EQ(a.recorder.all<events::Transfer>().size(), 1u) << "nothing sent for the refused clip";
}

// The key check comes first: a clip one byte over the limit still reports the missing key, and no
// Transfer event is recorded.
TEST(ClipSend, WithoutKeyNothingIsSentEvenOverTheLimit) {
  Node a("Alpha", ""), b("Beta");
  pair(a, b);
  Bytes content(kMaxClipSize + 1, 0);
  auto sent = send_clipboard(*a.engine, "text/plain", content, {b.id()});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "No sync key is set");
  EXPECT_TRUE(a.recorder.all<events::Transfer>().empty());
}

// Of the three ids, the unlistened port fails, Beta succeeds and the unpaired id is skipped
// without any event. The result is a count of 1, two Transfer events and one history error naming
// Gamma.
TEST(ClipSend, OneDeviceOfflineOneOnlineAndUnpairedIdsSkipped) {
  Node a("Alpha"), b("Beta");
  pair(a, b);
  // A paired device whose port has nothing listening.
  UniqueFd closed = listen_loopback();
  const std::uint16_t dead_port = local_port(closed.get()).value();
  // Closing the listener frees the port, so Gamma's connect finds nothing there.
  closed.reset();
  a.add_peer(Peer{"dead-id", "Gamma", "linux", "127.0.0.1", dead_port});

  auto sent = send_clipboard(*a.engine, "text/plain", bytes_of("hello"),
                             {"dead-id", b.id(), "not-paired"});
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 1u);
  EXPECT_EQ(a.recorder.all<events::Transfer>().size(), 2u);
  const auto history = a.recorder.history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].kind, "error");
  EXPECT_EQ(history[0].text, "Clipboard to Gamma failed: Gamma did not answer at 127.0.0.1:" +
                                 std::to_string(dead_port) +
                                 " (offline or blocked by a firewall)");
}

// --- Files and folders -----------------------------------------------------------------

TEST(FileSend, ArrivesWithItsNameContentAndOrdinaryPermissions) {
  Node a("Alpha"), b("Beta");
  pair(a, b);
  const Bytes content = pattern(1500000);
  const fs::path src = a.tmp / "out" / "report.pdf";
  write_file(src, content);

  const FileSendReport report = send_files_to_peer(*a.engine, {src}, b.id());
  EXPECT_EQ(report, (FileSendReport{std::nullopt, 1, 0}));

  const fs::path arrived = b.downloads() / "report.pdf";
  EXPECT_EQ(read_file(arrived), content);
  EXPECT_EQ(tree(b.downloads()), (std::vector<std::string>{"report.pdf"}));
  struct stat st {};
  ASSERT_EQ(::stat(arrived.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~process_umask());

  // 1500000 / 1048576 ≈ 1.43, shown as "1.4 MB".
  EXPECT_TRUE(b.recorder.wait_history("received", "Received report.pdf (1.4 MB) from Alpha"));
  auto files = b.recorder.all<events::FileReceived>();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].from, "Alpha");
  EXPECT_EQ(files[0].path, arrived.native());
  const auto sent = a.recorder.history();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "sent");
  EXPECT_EQ(sent[0].text, "Sent report.pdf (1.4 MB) to Beta");
  // The sender's history entry keeps the source path, not the path at the receiver.
  EXPECT_EQ(sent[0].path, src.native());
  auto t = a.recorder.all<events::Transfer>();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].kind, "file");
  EXPECT_EQ(t[0].bytes, content.size());
}

struct FolderCase {
  const char* name;
  const char* platform;
  std::vector<std::string> expected_tree;
  std::vector<std::string> sent_texts;
};

class FolderSend : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderSend, KeepsOrFlattensTheTree) {
  const FolderCase& c = GetParam();
  Node a("Alpha"), b("Beta");
  // The platform Beta pairs with decides the layout: with "linux" the tree is kept, with "macos"
  // the path parts are joined by " - " into one file name.
  pair(a, b, c.platform);
  const fs::path photos = a.tmp / "Photos";
  write_file(photos / "a.jpg", pattern(10, 1));
  // 2097152 bytes is exactly 2 MiB, shown as "2.0 MB"; the 10-byte file shows as "10 B".
  write_file(photos / "2024" / "b.jpg", pattern(2097152, 2));
  fs::create_directories(photos / "empty");
  // The link and the FIFO are skipped, and the empty folder is not recreated, so only the two
  // regular files count and arrive.
  fs::create_symlink(photos / "a.jpg", photos / "link.jpg");  // links are not sent
  ASSERT_EQ(::mkfifo((photos / "pipe").c_str(), 0600), 0);     // nor FIFOs

  const FileSendReport report = send_files_to_peer(*a.engine, {photos}, b.id());
  EXPECT_EQ(report, (FileSendReport{std::nullopt, 2, 0}));
  EXPECT_EQ(tree(b.downloads()), c.expected_tree);
  std::vector<std::string> texts;
  for (const auto& e : a.recorder.history()) texts.push_back(e.text);
  // Sorted so the check does not depend on which file is sent first.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, c.sent_texts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderSend,
    ::testing::Values(
        FolderCase{"Linux",
                   "linux",
                   {"Photos/", "Photos/2024/", "Photos/2024/b.jpg", "Photos/a.jpg"},
                   {"Sent Photos/2024/b.jpg (2.0 MB) to Beta", "Sent Photos/a.jpg (10 B) to Beta"}},
        FolderCase{"OtherPlatform",
                   "macos",
                   {"Photos - 2024 - b.jpg", "Photos - a.jpg"},
                   {"Sent Photos - 2024 - b.jpg (2.0 MB) to Beta",
                    "Sent Photos - a.jpg (10 B) to Beta"}}),
    [](const auto& p) { return std::string(p.param.name); });

// The receiver's text shows the file's path below its download folder, including the sent folder's
// name.
TEST(FolderSend, ReceivedTextShowsThePathBelowTheDownloadFolder) {
  Node a("Alpha"), b("Beta");
  pair(a, b);
  write_file(a.tmp / "photos" / "a.jpg", pattern(2097152));
  send_files_to_peer(*a.engine, {a.tmp / "photos"}, b.id());
  EXPECT_TRUE(b.recorder.wait_history("received", "Received photos/a.jpg (2.0 MB) from Alpha"));
}

// The second file with the same name gets " (1)" before its extension instead of overwriting the
// first.
TEST(FileSend, TwoFilesWithTheSameNameBothArrive) {
  Node a("Alpha"), b("Beta");
  pair(a, b);
  write_file(a.tmp / "x" / "a.txt", bytes_of("first"));
  write_file(a.tmp / "y" / "a.txt", bytes_of("second"));
  const FileSendReport report =
      send_files_to_peer(*a.engine, {a.tmp / "x" / "a.txt", a.tmp / "y" / "a.txt"}, b.id());
  EXPECT_EQ(report.sent_count, 2u);
  EXPECT_EQ(read_file(b.downloads() / "a.txt"), bytes_of("first"));
  EXPECT_EQ(read_file(b.downloads() / "a (1).txt"), bytes_of("second"));
}

// The missing file and the empty folder each count as a failure with their own history error.
// first_error keeps the first failure in input order, prefixed by its full path, and the good
// files around them still go.
TEST(FileSend, ReportCountsAndFirstError) {
  Node a("Alpha"), b("Beta");
  pair(a, b);
  write_file(a.tmp / "one.txt", bytes_of("1"));
  write_file(a.tmp / "three.txt", bytes_of("3"));
  fs::create_directories(a.tmp / "empty");
  const fs::path missing = a.tmp / "two.txt";
  const FileSendReport report = send_files_to_peer(
      *a.engine, {a.tmp / "one.txt", missing, a.tmp / "three.txt", a.tmp / "empty"}, b.id());
  EXPECT_EQ(report.sent_count, 2u);
  EXPECT_EQ(report.failed_count, 2u);
  EXPECT_EQ(report.first_error, missing.native() + ": file not found");
  std::vector<std::string> errors;
  for (const auto& e : a.recorder.history()) {
    if (e.kind == "error") errors.push_back(e.text);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Sending " + missing.native() + " to Beta failed: file not found",
                        "Sending " + (a.tmp / "empty").native() + " to Beta failed: the folder is empty"}));
}

// Refusals that apply to the whole call count every path as failed, 3 here, without looking at the
// files; none of the paths even exist.
TEST(FileSend, WholeCallRefusals) {
  Node a("Alpha", ""), b("Beta");
  pair(a, b);
  const std::vector<fs::path> three{a.tmp / "1", a.tmp / "2", a.tmp / "3"};
  EXPECT_EQ(send_files_to_peer(*a.engine, three, b.id()),
            (FileSendReport{"No sync key is set", 0, 3}));
  ASSERT_TRUE(set_key_blocking(*a.engine, kKey));
  // Cleared so the checks below see only what the unpaired call produced: no history and no
  // progress.
  a.recorder.clear();
  EXPECT_EQ(send_files_to_peer(*a.engine, three, "someone-else"),
            (FileSendReport{"That device is no longer paired", 0, 3}));
  EXPECT_TRUE(a.recorder.history().empty());
  EXPECT_TRUE(a.recorder.all<events::Progress>().empty());
}

TEST(FileSend, ProgressEveryFourMebibytesOnBothSides) {
  Node a("Alpha"), b("Beta");
  pair(a, b);
  // 10 MiB + 5 = 10485765 bytes. The sender emits its start event, marks near 4 and 8 MiB, then
  // the finished event. The receiver emits the two marks, an unfinished event at the total, then
  // the finished one.
  const std::uint64_t size = 10 * 1048576 + 5;
  write_file(a.tmp / "big.bin", pattern(size));
  send_files_to_peer(*a.engine, {a.tmp / "big.bin"}, b.id());
  // Waits until the receiver is done, so both sides' progress lists are complete before checking.
  ASSERT_TRUE(b.recorder.wait_for<events::FileReceived>([](auto&) { return true; }));

  auto check = [&](const std::vector<events::Progress>& p, const std::string& label,
                   bool last_unfinished_at_total) {
    ASSERT_GE(p.size(), 3u);
    for (const auto& e : p) {
      EXPECT_EQ(e.label, label);
      EXPECT_EQ(e.total, size);
    }
    // Finished exactly once, last, at the total.
    EXPECT_TRUE(p.back().finished);
    EXPECT_EQ(p.back().done, size);
    std::vector<std::uint64_t> steps;
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
      EXPECT_FALSE(p[i].finished);
      steps.push_back(p[i].done);
    }
    // Only the sender starts with a done-0 event; it is skipped so both sides are measured from
    // their first 4 MiB mark.
    std::size_t first = steps.front() == 0 ? 1 : 0;  // the sender's start event
    ASSERT_EQ(steps.size() - first, last_unfinished_at_total ? 3u : 2u);
    // An event is due once 4 MiB have moved since the last one, and is
    // noticed at the end of the chunk that crossed it. How much one read
    // takes depends on what the socket holds at that moment, so where the
    // mark falls inside a chunk is not fixed: the gap from the last event
    // is at least 4 MiB and short of 4 MiB plus one chunk.
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(label + ", event " + std::to_string(i + 1));
      EXPECT_GE(steps[first + i] - previous, 4194304u);
      EXPECT_LT(steps[first + i] - previous, 4194304u + kTransferChunk);
      previous = steps[first + i];
    }
    if (last_unfinished_at_total) {
      EXPECT_EQ(steps.back(), size);
    }
  };
  const auto sent = a.recorder.all<events::Progress>();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().done, 0u);
  check(sent, "Sending big.bin to Beta", false);
  check(b.recorder.all<events::Progress>(), "Receiving big.bin from Alpha", true);
}

// An empty file still arrives, with size 0. The sender gives a start and a finished event; the
// receiver gives only the finished one.
TEST(FileSend, EmptyFile) {
  Node a("Alpha"), b("Beta");
  pair(a, b);
  write_file(a.tmp / "empty.txt", {});
  EXPECT_EQ(send_files_to_peer(*a.engine, {a.tmp / "empty.txt"}, b.id()).sent_count, 1u);
  EXPECT_TRUE(fs::exists(b.downloads() / "empty.txt"));
  EXPECT_EQ(fs::file_size(b.downloads() / "empty.txt"), 0u);
  const auto sent = a.recorder.all<events::Progress>();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].done, 0u);
  EXPECT_FALSE(sent[0].finished);
  EXPECT_TRUE(sent[1].finished);
  const auto received = b.recorder.all<events::Progress>();
  ASSERT_EQ(received.size(), 1u);  // only the final one
  EXPECT_TRUE(received[0].finished);
}

}  // namespace
}  // namespace brisvane
