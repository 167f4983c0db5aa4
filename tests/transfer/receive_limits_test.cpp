// What a host without the key can hold on a receiver, and what a slow peer
// can hold on a sender: the free space, the places per source address, and
// the time a stream may take once its header is in.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "engine/receive_files.hpp"
#include "loopback.hpp"
#include "net/tcp.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using namespace testing;

Bytes opening_only(const Header& h) {
  const std::string text = serialize_header(h);
  Bytes out = bytes_of("BRV1");
  const auto len = static_cast<std::uint32_t>(text.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(len >> s));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::string failed(const std::string& reason) {
  return "Incoming transfer from 127.0.0.1 failed: " + reason;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::uint64_t free_bytes(const fs::path& p) {
  struct statvfs v {};
  EXPECT_EQ(::statvfs(p.c_str(), &v), 0);
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

// A tmpfs of `size` mounted at `at` for the test's life (inside the mount
// namespace of scripts/in-netns).
struct Tmpfs {
  fs::path at;
  bool mounted = false;
  Tmpfs(fs::path where, const std::string& size) : at(std::move(where)) {
    fs::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).native());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Two keyless senders announce 3/4 of the download folder's file system
// each: the first holds its share while it writes, the second is refused
// before it writes anything. Nothing of the first is visible meanwhile.
TEST(ReceiveLimits, FilesInFlightReserveTheirSizes) {
  Node b("Beta");
  Tmpfs tmpfs(b.downloads(), "8m");
  if (!tmpfs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (run inside scripts/in-netns)";

  Header first = stream_header("file");
  first.name = "first.bin";
  first.size = 6 * 1048576;
  UniqueFd one = connect_loopback(b.port);
  ASSERT_TRUE(send_raw(one.get(), opening_only(first)));
  const std::uint64_t before = free_bytes(b.downloads());
  ASSERT_TRUE(send_raw(one.get(), Bytes(1048576, 0xAA)));
  ASSERT_TRUE(wait_until([&] { return free_bytes(b.downloads()) + 1048576 <= before; }));
  EXPECT_EQ(tree(b.downloads()), std::vector<std::string>{}) << "no partial file has a name";

  Header second = stream_header("file");
  second.name = "second.bin";
  second.size = 6 * 1048576;
  UniqueFd two = connect_loopback(b.port);
  ASSERT_TRUE(send_raw(two.get(), opening_only(second)));
  EXPECT_EQ(read_answer(two.get(), 5s).kind, Answer::Closed);
  EXPECT_TRUE(b.recorder.wait_history(
      "error", failed("Not enough free space in the download folder for second.bin (6.0 MB)")));

  // The first one ends: its share comes back, and a file that fits arrives.
  one.reset();
  ASSERT_TRUE(wait_until([&] { return b.engine->active_receives.load() == 0; }));
  EXPECT_EQ(*b.engine->reserved_download_bytes.lock(), 0u);
  Header fits = stream_header("file");
  fits.name = "fits.bin";
  UniqueFd three = connect_loopback(b.port);
  ASSERT_TRUE(send_raw(three.get(), make_stream(*b.keys(), fits, Bytes(5 * 1048576, 3))));
  EXPECT_EQ(read_answer(three.get()).byte, 0x01);
  EXPECT_EQ(tree(b.downloads()), std::vector<std::string>{"fits.bin"});
}

TEST(ReceiveLimits, NinthConnectionFromOneAddressIsClosedAtOnce) {
  ReceiverLimits limits;
  limits.header_deadline = 30s;
  Node b("Beta", kKey, limits);
  Node a("Alpha");
  pair(a, b);
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(connect_loopback_from(b.port, "127.0.0.2"));
  ASSERT_TRUE(wait_until([&] { return b.engine->active_receives.load() == 8; }));

  UniqueFd ninth = connect_loopback_from(b.port, "127.0.0.2");
  EXPECT_EQ(read_answer(ninth.get(), 5s).kind, Answer::Closed);
  EXPECT_TRUE(b.recorder.history().empty()) << "the refused connection is not recorded";

  // Another address is served meanwhile.
  auto sent = send_clipboard(*a.engine, "text/plain", bytes_of("other host"), {b.id()});
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 1u);

  // A place of that address comes free: it may connect again.
  idle.pop_back();
  ASSERT_TRUE(wait_until([&] { return b.engine->active_receives.load() == 7; }));
  UniqueFd again = connect_loopback_from(b.port, "127.0.0.2");
  EXPECT_EQ(read_answer(again.get(), 300ms).kind, Answer::Silent) << "held, not refused";
  idle.clear();
}

// A keyless sender announces a body, then trickles it a byte at a time: it
// is cut once a whole window passed below the floor, and a real transfer
// goes through meanwhile.
TEST(ReceiveLimits, TricklingBodyIsCutBelowTheRateFloor) {
  ReceiverLimits limits;
  limits.rate_window = 800ms;
  limits.rate_floor_bytes = 65536;
  Node b("Beta", kKey, limits);
  Node a("Alpha");
  pair(a, b);

  struct Case {
    const char* type;
    const char* name;
  };
  for (const Case& c : {Case{"clip", ""}, Case{"file", "slow.bin"}}) {
    SCOPED_TRACE(c.type);
    b.recorder.clear();
    Header h = stream_header(c.type);
    if (*c.name) h.name = c.name;
    h.size = 1048576;
    UniqueFd slow = connect_loopback(b.port);
    ASSERT_TRUE(send_raw(slow.get(), opening_only(h)));
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> cut{false};
    std::chrono::steady_clock::duration cut_after{};
    std::thread trickler([&] {
      for (int i = 0; i < 500; ++i) {  // at most 25 s
        const std::uint8_t byte = 0x55;
        if (::send(slow.get(), &byte, 1, MSG_NOSIGNAL) != 1) break;
        pollfd p{slow.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) break;  // the receiver closed the connection
      }
      cut_after = std::chrono::steady_clock::now() - start;
      cut = true;
    });

    const fs::path file = a.tmp / (std::string("real-") + c.type + ".txt");
    std::ofstream(file) << "real content";
    EXPECT_EQ(send_files_to_peer(*a.engine, {file}, b.id()).sent_count, 1u);

    trickler.join();
    EXPECT_GE(cut_after, 700ms);
    EXPECT_LT(cut_after, 10s);
    EXPECT_TRUE(b.recorder.wait_history("error", failed("The sender stopped responding")));
    EXPECT_TRUE(fs::exists(b.downloads() / file.filename()));
    EXPECT_FALSE(fs::exists(b.downloads() / "slow.bin"));
  }
}

// A sender to a host that reads a few bytes at a time is cut instead of
// being held for as long as that host likes.
TEST(ReceiveLimits, SenderToASlowReaderIsCutBelowTheRateFloor) {
  Node a("Alpha", kKey, {}, false);
  UniqueFd listener = listen_loopback();
  const int small = 4096;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::uint16_t port = local_port(listener.get()).value();
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The reader's pace is its own, whatever the machine: at most 16 bytes
    // every 100 ms (160 B/s), far below the floor of 64 KiB per window. A
    // reader that takes whatever is there as fast as it can runs at the
    // machine's speed, and on a fast one keeps the sender above the floor.
    std::uint8_t chunk[16];
    // Gives up after 25 s so that a sender that is never cut fails the test
    // instead of hanging it.
    while (!done && conn && std::chrono::steady_clock::now() - start < 25s) {
      const ssize_t n = ::recv(conn.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      std::this_thread::sleep_for(100ms);
    }
  });

  Peer slow{"slow-id", "Slowpoke", "linux", "127.0.0.1", port};
  SendLimits limits;
  limits.rate_window = 800ms;
  Bytes content(32 * 1048576, 9);
  MemorySource source(content);
  auto result = send_to_peer(*a.engine, *a.keys(), slow, new_header(*a.engine, "clip"), source,
                             content.size(), {}, limits);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  reader.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Slowpoke stopped responding");
  EXPECT_GE(took, 800ms) << "cut only after a whole window of waiting";
  EXPECT_LT(took, 20s);
}

// The pace a connection must keep, on its own: waiting counts, work on this
// side does not, and the last bytes of a stream need not reach the floor.
TEST(PaceMeter, Table) {
  using ms = std::chrono::milliseconds;
  struct Step {
    ms waited;
    std::uint64_t moved;
  };
  struct Case {
    const char* what;
    std::uint64_t due;
    std::vector<Step> steps;
    bool too_slow;
  };
  const std::vector<Case> cases = {
      {"a whole window waited below the floor", 1 << 20, {{ms(600), 100}, {ms(400), 100}}, true},
      {"the floor reached starts a new window", 1 << 20, {{ms(900), 100}, {ms(50), 1000}, {ms(900), 0}}, false},
      {"time spent elsewhere is not charged", 1 << 20, {{ms(0), 10}, {ms(999), 0}}, false},
      {"the rest of a short stream is enough", 500, {{ms(900), 500}, {ms(5000), 0}}, false},
      {"less than the rest is not", 500, {{ms(900), 499}, {ms(100), 0}}, true},
  };
  for (const Case& c : cases) {
    PaceMeter pace(RateFloor{ms(1000), 1000}, c.due);
    for (const Step& s : c.steps) {
      pace.waited(s.waited);
      if (s.moved) pace.moved(s.moved);
    }
    EXPECT_EQ(pace.too_slow(), c.too_slow) << c.what;
  }
}

}  // namespace
}  // namespace brisvane
