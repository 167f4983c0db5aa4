// The receiving end spoken to on the wire: replays, bad tags, unsafe
// folders, full disks, idle and slow clients, and senders that go away.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/receive_files.hpp"
#include "engine/replay.hpp"
#include "lib/file_read.hpp"
#include "loopback.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Sends a whole stream on a fresh connection and reports what came back.
Answer send_stream(std::uint16_t port, ByteSpan stream) {
  // The whole stream is written before any reply is read, so the answer reflects the complete
  // transfer: a single byte, or the connection closed with none.
  UniqueFd fd = connect_loopback(port);
  EXPECT_TRUE(send_raw(fd.get(), stream));
  return read_answer(fd.get());
}

// Lists every entry below dir, folders as well as files, as paths relative to it. The list is
// sorted so comparisons do not depend on the directory iteration order.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  // A folder that was never made gives an empty list instead of letting the iterator throw, so a
  // test can check that nothing was created at all.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).native());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Magic, length and header of a stream, without body and tag.
Bytes opening_only(const Header& h) {
  const std::string text = serialize_header(h);
  Bytes out = bytes_of("BRV1");
  const auto len = static_cast<std::uint32_t>(text.size());
  // The length goes out as four bytes, most significant first: a 300-byte header gives 0, 0, 1,
  // 44.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(len >> s));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Builds the full history text of a failed receive from the loopback address, to compare with
// recorded error entries.
std::string failed(const std::string& reason) {
  return "Incoming transfer from 127.0.0.1 failed: " + reason;
}

// Polls every 5 ms. Returns true as soon as the predicate holds, or false once the deadline has
// passed without it holding.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Receiver, ReplayedStreamIsClosedWithoutAnswer) {
  Node b("Beta");
  Header h = stream_header("clip");
  const Bytes stream = make_stream(*b.keys(), h, bytes_of("hi"));
  Answer first = send_stream(b.port, stream);
  ASSERT_EQ(first.kind, Answer::Byte);
  EXPECT_EQ(first.byte, 0x01);
  // The same bytes carry the same IV, which is already recorded, so the receiver closes without
  // any answer.
  Answer second = send_stream(b.port, stream);
  EXPECT_EQ(second.kind, Answer::Closed);
  EXPECT_EQ(b.recorder.all<events::ClipReceived>().size(), 1u);
  // A refused replay adds no history entry either.
  EXPECT_TRUE(b.recorder.history().empty());
  // Committed to the store file as well.
  EXPECT_NE(read_whole_file(b.tmp / "data" / "relay-seen.json").value_or("").find(h.iv),
            std::string::npos);
}

// A received file's IV is in relay-seen.json before the program's handlers
// run: FileReceived finds it there.
TEST(Receiver, AFileIsCommittedBeforeTheProgramsHandlersRun) {
  Node b("Beta");
  Header h = stream_header("file");
  h.name = "a.txt";
  const fs::path store = b.tmp / "data" / "relay-seen.json";
  std::mutex m;
  std::optional<std::string> at_handler;
  // The store is read at the moment FileReceived is raised. The mutex guards at_handler because
  // the test thread reads it after the send returns.
  b.recorder.set_hook([&](const EngineEvent& e) {
    if (!std::holds_alternative<events::FileReceived>(e)) return;
    std::lock_guard lk(m);
    at_handler = read_whole_file(store).value_or("");
  });
  Answer answer = send_stream(b.port, make_stream(*b.keys(), h, bytes_of("content")));
  ASSERT_EQ(answer.kind, Answer::Byte);
  EXPECT_EQ(answer.byte, 0x01);
  b.recorder.set_hook({});
  std::lock_guard lk(m);
  ASSERT_TRUE(at_handler.has_value());
  // A store that fails to parse counts as an empty set, so the check fails instead of throwing.
  EXPECT_TRUE(parse_replay_seen(*at_handler).value_or(ReplaySeen{}).contains(replay_key(h.iv)))
      << "relay-seen.json when FileReceived ran: " << *at_handler;
}

TEST(Receiver, FlippedBodyByteAnswersZeroKeepsNothingAndReleasesTheIv) {
  Node b("Beta");
  Header h = stream_header("file");
  h.name = "a.txt";
  h.dir = "newdir/sub";
  const Bytes good = make_stream(*b.keys(), h, bytes_of("secret content"));
  Bytes bad = good;
  // The stream ends with a 32-byte tag, so size minus 35 lies three bytes before the tag, inside
  // the body. Flipping one bit there makes the tag check fail.
  bad[bad.size() - 32 - 3] ^= 0x01;  // a body byte

  Answer answer = send_stream(b.port, bad);
  ASSERT_EQ(answer.kind, Answer::Byte);
  // A wrong tag is answered with 0x00, unlike the refusals further down, which close without
  // sending a byte.
  EXPECT_EQ(answer.byte, 0x00);
  ASSERT_TRUE(b.recorder.wait_history(
      "error", failed("Rejected data with a wrong signature (different sync key?)")));
  // No file, no temporary file, and no folder named by the header.
  EXPECT_EQ(tree(b.downloads()), std::vector<std::string>{});
  // A failed check still raises exactly one Transfer event, marked not ok, and a last Progress
  // marked finished.
  auto t = b.recorder.all<events::Transfer>();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_FALSE(t[0].ok);
  auto p = b.recorder.all<events::Progress>();
  ASSERT_FALSE(p.empty());
  EXPECT_TRUE(p.back().finished);

  // The IV was released: the correct stream with the same IV is accepted.
  answer = send_stream(b.port, good);
  ASSERT_EQ(answer.kind, Answer::Byte);
  EXPECT_EQ(answer.byte, 0x01);
  EXPECT_EQ(tree(b.downloads()),
            (std::vector<std::string>{"newdir", "newdir/sub", "newdir/sub/a.txt"}));
}

// One refused stream: a test name, a builder that is given the receiver's keys, and the reason
// expected after the common failure prefix.
struct RefusedCase {
  const char* name;
  std::function<Bytes(const Keys&)> stream;
  std::string reason;
};

class ReceiverRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ReceiverRefuses, WithoutAnswerAndWithOneErrorEntry) {
  const RefusedCase& c = GetParam();
  Node b("Beta");
  UniqueFd fd = connect_loopback(b.port);
  ASSERT_TRUE(send_raw(fd.get(), c.stream(*b.keys())));
  Answer answer = read_answer(fd.get());
  EXPECT_EQ(answer.kind, Answer::Closed);
  ASSERT_TRUE(b.recorder.wait_history("error", failed(c.reason)));
  // Exactly one history entry, so each refusal is logged once and only once.
  EXPECT_EQ(b.recorder.history().size(), 1u);
  // Nothing was created below the download folder, nor beside it.
  EXPECT_EQ(tree(b.downloads()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(b.tmp / "x"));
  EXPECT_TRUE(b.recorder.all<events::Transfer>().empty());
}

// Builds a valid, signed file stream whose only unusual part is the folder named in its header.
Bytes file_with_dir(const Keys& keys, std::string dir) {
  Header h = stream_header("file");
  h.name = "a.txt";
  h.dir = std::move(dir);
  return make_stream(keys, h, bytes_of("x"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverRefuses,
    ::testing::Values(
        RefusedCase{"Traversal", [](const Keys& k) { return file_with_dir(k, "../x"); },
                    "Unsafe folder name"},
        RefusedCase{"Backslash", [](const Keys& k) { return file_with_dir(k, "a\\..\\..\\x"); },
                    "Unsafe folder name"},
        RefusedCase{"DeviceName", [](const Keys& k) { return file_with_dir(k, "ok/NUL"); },
                    "Unsafe folder name"},
        RefusedCase{"NotOurs", [](const Keys&) { return bytes_of("GET / HTTP/1.1\r\n\r\n"); },
                    "Not a Brisvane connection"},
        RefusedCase{"ClockOffNameCleaned",
                    [](const Keys& k) {
                      // The sender name holds control bytes and 300 letters. The expected reason
                      // shows the control bytes dropped and the name cut to 256 characters:
                      // "EvilName" is 8 of them, plus 248 letters n.
                      Header h = stream_header("clip", "id", "Evil\x01\nName\x7f" +
                                                                 std::string(300, 'n'));
                      // 900001 ms is one millisecond more than 15 minutes, just past the allowed
                      // clock offset.
                      h.ts = now_ms() - 900001;
                      return make_stream(k, h, bytes_of("x"));
                    },
                    "Clock of EvilName" + std::string(248, 'n') +
                        " is off by more than 15 minutes"},
        RefusedCase{"ClipTooLarge",
                    [](const Keys&) {
                      Header h = stream_header("clip");
                      // One byte over the clip limit is refused from the header alone, so no body
                      // or tag is sent.
                      h.size = kMaxClipSize + 1;
                      return opening_only(h);
                    },
                    "Bad size"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Receiver, UntrustedSenderNameIsCleaned) {
  Node b("Beta");
  Header h = stream_header("clip", "unknown", "Bad\x1b[31mName\xff");
  ASSERT_EQ(send_stream(b.port, make_stream(*b.keys(), h, bytes_of("x"))).byte, 0x01);
  auto clips = b.recorder.all<events::ClipReceived>();
  ASSERT_EQ(clips.size(), 1u);
  // The escape byte is dropped, but the printable "[31m" after it is kept. The invalid 0xff byte
  // becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(clips[0].from, "Bad[31mName\xEF\xBF\xBD");
  EXPECT_EQ(clips[0].mime, "text/plain");  // no mime in the header
}

TEST(Receiver, WithoutKeyEveryConnectionIsClosedSilently) {
  Node b("Beta", "");
  Node a("Alpha");
  Header h = stream_header("clip");
  EXPECT_EQ(send_stream(b.port, make_stream(*a.keys(), h, bytes_of("x"))).kind, Answer::Closed);
  // Waiting until no receive is active ensures the connection was fully handled before checking
  // that nothing was recorded.
  ASSERT_TRUE(wait_until([&] { return b.engine->active_receives.load() == 0; }));
  EXPECT_TRUE(b.recorder.history().empty());
  EXPECT_TRUE(b.recorder.all<events::ClipReceived>().empty());
}

TEST(Receiver, SilentSenderIsCutAtTheReadTimeout) {
  ReceiverLimits limits;
  limits.read_timeout = 300ms;
  Node b("Beta", kKey, limits);
  Header h = stream_header("clip");
  Bytes stream = make_stream(*b.keys(), h, Bytes(1000, 1));
  stream.resize(stream.size() - 500);  // stops in the middle of the body
  UniqueFd fd = connect_loopback(b.port);
  ASSERT_TRUE(send_raw(fd.get(), stream));
  // The client waits up to 5 s, well past the 300 ms read timeout, so a close within that time is
  // the receiver cutting the connection.
  EXPECT_EQ(read_answer(fd.get(), 5s).kind, Answer::Closed);
  EXPECT_TRUE(b.recorder.wait_history("error", failed("The sender stopped responding")));
  EXPECT_TRUE(b.recorder.all<events::ClipReceived>().empty());
}

TEST(Receiver, FileLargerThanTheFreeSpaceIsRefusedBeforeAnythingIsWritten) {
  Node b("Beta");
  fs::create_directories(b.downloads());
  if (::mount("tmpfs", b.downloads().c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (run inside scripts/in-netns as root)";
  }
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{b.downloads()};

  Header h = stream_header("file");
  h.name = "big.bin";
  // 2 MiB against a 1 MiB tmpfs; the expected reason writes this size as 2.0 MB.
  h.size = 2 * 1048576;
  // Only the opening is sent, so the refusal has to come from the size in the header, before any
  // body arrives.
  EXPECT_EQ(send_stream(b.port, opening_only(h)).kind, Answer::Closed);
  EXPECT_TRUE(b.recorder.wait_history(
      "error", failed("Not enough free space in the download folder for big.bin (2.0 MB)")));
  EXPECT_EQ(tree(b.downloads()), std::vector<std::string>{});

  // A file that fits still arrives there.
  Header small = stream_header("file");
  small.name = "small.bin";
  // 100000 bytes fit within the 1 MiB folder, showing that the earlier refusal came from the size
  // check alone.
  EXPECT_EQ(send_stream(b.port, make_stream(*b.keys(), small, Bytes(100000, 7))).byte, 0x01);
  EXPECT_EQ(tree(b.downloads()), std::vector<std::string>{"small.bin"});
}

TEST(Receiver, ThirtyThreeIdleConnectionsTheLastIsClosedAtOnce) {
  ReceiverLimits limits;
  limits.header_deadline = 30s;
  Node b("Beta", kKey, limits);
  Node a("Alpha");
  pair(a, b);
  // One source address gets at most 8 places: four addresses take all 32,
  // and the 33rd comes from an address that has none yet.
  std::vector<UniqueFd> idle;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 8; ++i) idle.push_back(connect_loopback_from(b.port, source));
  }
  ASSERT_TRUE(wait_until([&] { return b.engine->active_receives.load() == 32; }));

  // This connection comes from a fifth address that holds no places yet, so only the overall limit
  // of 32 can turn it away.
  UniqueFd extra = connect_loopback_from(b.port, "127.0.0.6");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_answer(extra.get(), 5s).kind, Answer::Closed);
  // Closed within 2 s, far below the 30 s header deadline, so it was refused at once and did not
  // time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(b.engine->active_receives.load(), 32u);
  EXPECT_TRUE(b.recorder.history().empty()) << "the refused connection is not recorded";

  // One place comes free: the next transfer goes through.
  idle.pop_back();
  // Dropping one idle socket frees its place only after the receiver notices the close, hence the
  // wait.
  ASSERT_TRUE(wait_until([&] { return b.engine->active_receives.load() == 31; }));
  auto sent = send_clipboard(*a.engine, "text/plain", bytes_of("after"), {b.id()});
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 1u);
  // The remaining idle connections are closed before the nodes are torn down.
  idle.clear();
}

TEST(Receiver, TricklingClientIsCutAtTheHeaderDeadlineWhileARealTransferSucceeds) {
  ReceiverLimits limits;
  limits.header_deadline = 700ms;
  Node b("Beta", kKey, limits);
  Node a("Alpha");
  pair(a, b);

  UniqueFd slow = connect_loopback(b.port);
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> cut{false};
  std::chrono::steady_clock::duration cut_after{};
  std::thread trickler([&] {
    // A valid opening that announces a long header, one byte every 20 ms.
    Bytes opening = bytes_of("BRV1");
    // A length of 0x1000, that is 4096 bytes, in the same byte order as opening_only. The rest is
    // padded with '{' up to that length.
    opening.insert(opening.end(), {0, 0, 0x10, 0});
    opening.resize(8 + 4096, '{');
    for (std::uint8_t byte : opening) {
      // MSG_NOSIGNAL keeps a send on a closed socket from raising SIGPIPE; a failed send just ends
      // the loop.
      if (::send(slow.get(), &byte, 1, MSG_NOSIGNAL) != 1) break;
      pollfd p{slow.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) break;  // the receiver closed the connection
    }
    // Recorded when the loop ends, either because the receiver closed the connection or because
    // the whole opening was sent.
    cut_after = std::chrono::steady_clock::now() - start;
    cut = true;
  });

  // Meanwhile a real file goes through.
  const fs::path file = a.tmp / "real.txt";
  std::ofstream(file) << "real content";
  // This transfer runs while the trickler holds its connection, showing that one slow client does
  // not hold up a real sender.
  EXPECT_EQ(send_files_to_peer(*a.engine, {file}, b.id()).sent_count, 1u);

  trickler.join();
  ASSERT_TRUE(cut);
  // The deadline is 700 ms; the 600 ms bound leaves slack for timing.
  EXPECT_GE(cut_after, 600ms);
  EXPECT_LT(cut_after, 5s);
  EXPECT_TRUE(b.recorder.wait_history("error", failed("The sender stopped responding")));
  EXPECT_TRUE(fs::exists(b.downloads() / "real.txt"));
}

TEST(Receiver, SenderThatVanishesBeforeTheAnswerLeavesTheReceiverRunning) {
  Node b("Beta");
  Header h = stream_header("file");
  h.name = "kept.txt";
  const Bytes stream = make_stream(*b.keys(), h, bytes_of("delivered"));

  UniqueFd sender = connect_loopback(b.port);
  const int fd = sender.get();
  // Before the answer is written the sender resets the connection and is
  // gone.
  b.recorder.set_hook([&sender](const EngineEvent& e) {
    if (!std::holds_alternative<events::FileReceived>(e)) return;
    // Linger switched on with a zero timeout makes the close send a reset instead of an orderly
    // shutdown.
    linger abort_now{1, 0};
    ::setsockopt(sender.get(), SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    // The reset happens inside the FileReceived handler, so the receiver's answer goes to a
    // connection that is already gone.
    sender.reset();
    // The pause lets the reset arrive before the handler returns and the receiver tries to write
    // its answer.
    std::this_thread::sleep_for(100ms);
  });
  // The raw descriptor is used because the hook resets sender while the stream may still be in
  // use.
  ASSERT_TRUE(send_raw(fd, stream));
  // Only the prefix is matched, since the exact reason for the failed answer write can vary.
  ASSERT_TRUE(b.recorder.wait_for<events::History>(
      [](const events::History& e) {
        return e.entry.kind == "error" &&
               e.entry.text.starts_with("Incoming transfer from 127.0.0.1 failed: ");
      }));
  b.recorder.set_hook({});

  // Delivered and committed all the same.
  EXPECT_TRUE(fs::exists(b.downloads() / "kept.txt"));
  // 9 B is the length of "delivered".
  EXPECT_TRUE(b.recorder.wait_history("received", "Received kept.txt (9 B) from Stranger"));
  // The file counts as delivered, so its IV stays recorded and the same stream sent again is
  // refused.
  EXPECT_EQ(send_stream(b.port, stream).kind, Answer::Closed) << "the IV stays committed";
  // And the receiver goes on.
  Header next = stream_header("clip");
  EXPECT_EQ(send_stream(b.port, make_stream(*b.keys(), next, bytes_of("x"))).byte, 0x01);
}

}  // namespace
}  // namespace brisvane
