// The sending side's outcomes: each failure's text, its history entry and
// its Transfer event; connect time-outs against a peer that never accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/tcp.hpp"
#include "loopback.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Truncates and refills the file with `size` bytes of 'z', written in 64 KiB pieces; for example
// 48u << 20 = 50331648 bytes is 768 full pieces, and a size of 0 leaves an empty file.
void write_file(const fs::path& p, std::size_t size) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  const std::string chunk(65536, 'z');
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    f.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// The listener exists only inside this call: its port is read, then `l` closes it on return, so
// nothing listens on the returned port afterwards.
std::uint16_t dead_port() {
  UniqueFd l = listen_loopback();
  return local_port(l.get()).value();  // closed again when `l` goes
}

// One parameterised case, named for the generated test by the lambda at the end of
// INSTANTIATE_TEST_SUITE_P.
struct FailureCase {
  const char* name;
  // Bytes written to f.bin before the send; the large value in the last case keeps the sender
  // writing when the receiver closes.
  std::size_t file_size;
  // Prepares the receiving side and returns how the sender sees it.
  std::function<Peer(Node& a, std::unique_ptr<Node>& b)> setup;
  // The expected text; {port} stands for the peer's port.
  std::string text;
  bool transfer_event = true;
};

class SendFailure : public ::testing::TestWithParam<FailureCase> {};

// Each case builds its receiving side, makes Alpha know the returned peer, sends one file and
// checks four places: the report, Alpha's single history entry, the single Transfer event and the
// last Progress event.
TEST_P(SendFailure, IsWordedRecordedAndReported) {
  const FailureCase& c = GetParam();
  Node a("Alpha");
  // Stays null for the cases that need no running Beta; it is declared here so a Beta created by
  // `setup` lives until the send is over.
  std::unique_ptr<Node> b;
  const Peer peer = c.setup(a, b);
  a.add_peer(peer);
  const fs::path file = a.tmp / "f.bin";
  write_file(file, c.file_size);

  // The report holds the first error, the sent count and the failed count, so {"f.bin: " + text,
  // 0, 1} means nothing sent and one file failed.
  const FileSendReport report = send_files_to_peer(*a.engine, {file}, peer.id);
  std::string text = c.text;
  if (auto at = text.find("{port}"); at != std::string::npos) {
    text.replace(at, 6, std::to_string(peer.port));
  }
  EXPECT_EQ(report, (FileSendReport{"f.bin: " + text, 0, 1}));
  const auto history = a.recorder.history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].kind, "error");
  // The history entry names the file and the peer's name, then repeats the same failure text as
  // the report.
  EXPECT_EQ(history[0].text, "Sending f.bin to Beta failed: " + text);
  const auto transfers = a.recorder.all<events::Transfer>();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_FALSE(transfers[0].ok);
  EXPECT_EQ(transfers[0].route, "lan");
  EXPECT_EQ(transfers[0].direction, "send");
  // The final progress event comes whatever the outcome.
  const auto progress = a.recorder.all<events::Progress>();
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(progress.back().finished);
}

// Only Beta is told about Alpha here; Alpha learns Beta's record when the test adds the returned
// peer. An empty key gives a Beta with no sync key.
Peer online_beta(Node& a, std::unique_ptr<Node>& b, std::string key) {
  b = std::make_unique<Node>("Beta", std::move(key));
  b->add_peer(a.as_peer());
  return b->as_peer();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendFailure,
    ::testing::Values(
        FailureCase{"NoAddress", 10,
                    [](Node&, std::unique_ptr<Node>&) {
                      // An empty address with port 0 is the case worded "has no address yet",
                      // before any connect.
                      return Peer{"beta-id", "Beta", "linux", "", 0};
                    },
                    "Beta has no address yet"},
        FailureCase{"NotAnswering", 10,
                    [](Node&, std::unique_ptr<Node>&) {
                      // A real loopback address whose listener has already closed gives the "did
                      // not answer" text with the port filled in.
                      return Peer{"beta-id", "Beta", "linux", "127.0.0.1", dead_port()};
                    },
                    "Beta did not answer at 127.0.0.1:{port} (offline or blocked by a firewall)"},
        FailureCase{"OtherKeyAnswersZero", 1000,
                    [](Node& a, std::unique_ptr<Node>& b) {
                      // Beta runs with a different key, so its refusal arrives as the rejection
                      // text.
                      return online_beta(a, b, "some-other-sync-key");
                    },
                    "Beta rejected the transfer (different sync key or clock?)"},
        FailureCase{"NoKeyClosesAfterTheStream", 1000,
                    [](Node& a, std::unique_ptr<Node>& b) { return online_beta(a, b, ""); },
                    "Beta rejected the transfer (different sync key or clock?)"},
        // The receiver closes while the sender is still writing: an error,
        // never a SIGPIPE.
        FailureCase{"NoKeyClosesDuringTheStream", 48u << 20,
                    [](Node& a, std::unique_ptr<Node>& b) { return online_beta(a, b, ""); },
                    "Beta stopped responding"}),
    [](const auto& p) { return std::string(p.param.name); });

// The rejection is also visible at the receiver: its own history gets an error naming the sender's
// address, and no f.bin is left in its downloads.
TEST(SendFailure, OtherKeyIsRecordedByTheReceiverToo) {
  Node a("Alpha");
  Node b("Beta", "some-other-sync-key");
  pair(a, b);
  write_file(a.tmp / "f.bin", 10);
  send_files_to_peer(*a.engine, {a.tmp / "f.bin"}, b.id());
  // The receiver records its error on its own schedule, so the test waits for the entry rather
  // than reading the history at once.
  EXPECT_TRUE(b.recorder.wait_history(
      "error",
      "Incoming transfer from 127.0.0.1 failed: Rejected data with a wrong signature (different "
      "sync key?)"));
  EXPECT_FALSE(fs::exists(b.downloads() / "f.bin"));
}

// The hook matches the sender's start event (done 0, not finished), which comes after the size was
// taken, and appends 4 bytes then; the sender then ends with its own "File changed" text.
TEST(SendFailure, FileThatGrowsWhileSentKeepsItsOwnText) {
  Node a("Alpha");
  Node b("Beta");
  pair(a, b);
  const fs::path file = a.tmp / "log.txt";
  write_file(file, 1000000);
  // The start event comes after the size was taken: the file grows then.
  a.recorder.set_hook([&](const EngineEvent& e) {
    const auto* p = std::get_if<events::Progress>(&e);
    if (p && p->done == 0 && !p->finished) std::ofstream(file, std::ios::app) << "more";
  });
  const FileSendReport report = send_files_to_peer(*a.engine, {file}, b.id());
  EXPECT_EQ(report.first_error, "log.txt: File changed while it was being sent");
  EXPECT_EQ(a.recorder.all<events::Transfer>().size(), 1u);
  // Cleared before the wait below, so later progress events no longer touch the file the hook
  // captured by reference.
  a.recorder.set_hook({});
  // The receiver saw a stream that stopped: nothing kept.
  ASSERT_TRUE(b.recorder.wait_for<events::History>([](const events::History& h) {
    return h.entry.kind == "error";
  }));
  EXPECT_FALSE(fs::exists(b.downloads() / "log.txt"));
}

// A 70000-character name is refused with its own text, and the refusal still counts as one
// Transfer event.
TEST(SendToPeer, HeaderTooLongIsItsOwnText) {
  Node a("Alpha");
  Node b("Beta");
  pair(a, b);
  Header h = new_header(*a.engine, "file");
  h.name = std::string(70000, 'n');
  MemorySource src(ByteSpan{});
  auto result = send_to_peer(*a.engine, *a.keys(), b.as_peer(), h, src, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File name is too long");
  ASSERT_EQ(a.recorder.all<events::Transfer>().size(), 1u);
}

// new_header fills only the type and the sender's id and name; ts, iv and size stay zero or empty,
// and mime, name and dir stay unset.
TEST(SendToPeer, NewHeaderTakesTheSettingsAndLeavesTheRestEmpty) {
  Node a("Alpha", kKey, {}, false);
  Header h = new_header(*a.engine, "clip");
  EXPECT_EQ(h.type, "clip");
  EXPECT_EQ(h.from, a.id());
  EXPECT_EQ(h.from_name, "Alpha");
  EXPECT_EQ(h.ts, 0u);
  EXPECT_EQ(h.iv, "");
  EXPECT_EQ(h.size, 0u);
  EXPECT_FALSE(h.mime || h.name || h.dir);
}

// Two calls with identical content must both be delivered, so each call needs a new IV.
TEST(SendToPeer, EveryCallHasAFreshIv) {
  Node a("Alpha");
  Node b("Beta");
  pair(a, b);
  for (int i = 0; i < 2; ++i) {
    auto sent = send_clipboard(*a.engine, "text/plain", bytes_of("same"), {b.id()});
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 1u) << "a repeated IV would be refused as a replay";
  }
}

// Only the two texts listed first pass through as they are. Every other error becomes "Beta
// stopped responding", including InvalidData with another text, so the choice depends on the text
// as well as the kind. A success status gives no text at all.
TEST(SendPathTexts, IoErrorText) {
  const Peer beta{"id", "Beta", "linux", "", 0};
  struct Case {
    IoError error;
    std::string text;
  };
  const Case cases[] = {
      {{IoKind::Other, "File changed while it was being sent"},
       "File changed while it was being sent"},
      {{IoKind::InvalidData, "File name is too long"}, "File name is too long"},
      {{IoKind::TimedOut, "Connection timed out"}, "Beta stopped responding"},
      {{IoKind::ConnectionReset, "Connection reset by peer"}, "Beta stopped responding"},
      {{IoKind::BrokenPipe, "Broken pipe"}, "Beta stopped responding"},
      {{IoKind::Os, "Input/output error"}, "Beta stopped responding"},
      {{IoKind::InvalidData, "Bad iv"}, "Beta stopped responding"},
  };
  for (const Case& c : cases) {
    auto text = io_error_text(std::unexpected(c.error), beta);
    ASSERT_FALSE(text) << c.error.text;
    EXPECT_EQ(text.error(), c.text);
  }
  EXPECT_TRUE(io_error_text(Status{}, beta));

  // An end of stream while waiting for the peer's answer reads as a rejection; a byte that did
  // arrive (7 here) is returned as it is.
  auto rejected = rejected_text(std::unexpected(unexpected_eof_error()), beta);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "Beta rejected the transfer (different sync key or clock?)");
  EXPECT_EQ(rejected_text(std::uint8_t{7}, beta).value(), 7);
}

TEST(SendPathTexts, ConnectTimeoutChoice) {
  SendLimits limits;
  // Of the four combinations, only (false, true) gives 2000 ms; the other three give 5000 ms.
  EXPECT_EQ(connect_timeout(true, true, limits), 5000ms);
  EXPECT_EQ(connect_timeout(true, false, limits), 5000ms);
  EXPECT_EQ(connect_timeout(false, true, limits), 2000ms);
  EXPECT_EQ(connect_timeout(false, false, limits), 5000ms);
}

TEST(SendToPeer, ConnectTimeOutsAgainstAFullAcceptQueue) {
  Node a("Alpha", kKey, {}, false);
  // A listener that never accepts, its queue filled until a connect hangs.
  UniqueFd full = listen_loopback(0);
  const std::uint16_t port = local_port(full.get()).value();
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 16; ++i) {
    auto c = tcp_connect(*parse_ipv4("127.0.0.1"), port, 300ms);
    if (!c) break;
    fillers.push_back(std::move(*c));
  }
  ASSERT_LT(fillers.size(), 16u) << "the accept queue never filled";

  using Clock = std::chrono::steady_clock;
  Clock::duration short_wait{};
  // Set to an error beforehand so the result is never read uninitialised.
  Result<UniqueFd> short_result = std::unexpected(other_error("not run"));
  // The 2-second direct connect runs beside the 5-second send, so both waits overlap and the test
  // lasts about 5 seconds instead of 7.
  std::thread two([&] {
    const auto start = Clock::now();
    short_result = tcp_connect(*parse_ipv4("127.0.0.1"), port, 2000ms);
    short_wait = Clock::now() - start;
  });
  // Through the send path: the relay is not up, so 5 seconds.
  const Peer peer{"full-id", "Full", "linux", "127.0.0.1", port};
  MemorySource src(ByteSpan{});
  const auto start = Clock::now();
  auto result = send_to_peer(*a.engine, *a.keys(), peer, new_header(*a.engine, "clip"), src, 0);
  const auto long_wait = Clock::now() - start;
  two.join();

  ASSERT_FALSE(short_result);
  EXPECT_EQ(short_result.error().kind, IoKind::TimedOut);
  // The lower bounds leave 100 ms of slack below each timeout; the upper bounds allow for a busy
  // machine.
  EXPECT_GE(short_wait, 1900ms);
  EXPECT_LT(short_wait, 3500ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Full did not answer at 127.0.0.1:" + std::to_string(port) +
                                " (offline or blocked by a firewall)");
  EXPECT_GE(long_wait, 4900ms);
  EXPECT_LT(long_wait, 7000ms);
}

}  // namespace
}  // namespace brisvane
