// LAN transfers between real engines: each host of a TestBed runs
// brisvane-engine-host on the real ports (47820/47821). Clips, files and
// folders go through the engines' own send commands; the hostile cases
// (replays, a flipped byte, idle and trickling clients, a sender that
// vanishes) are crafted streams written from another host with the shared
// key, as an attacker on the network or a broken sender would write them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "engine/send.hpp"
#include "net/tcp.hpp"
#include "lib/crypto.hpp"
#include "lib/file_read.hpp"
#include "lib/hex.hpp"
#include "lib/keys.hpp"
#include "lib/random.hpp"
#include "paths.hpp"
#include "proto/transfer.hpp"
#include "support/engine_host/base64.hpp"
#include "support/engine_host/client.hpp"
#include "support/engine_host/host_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed/testbed.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine_host::cmd;
using engine_host::EngineHostClient;
using testbed::TestBed;
using testing::TempDir;

constexpr std::string_view kKey = engine_host::kSharedKey;
constexpr std::string_view kWrongSignatureReason = "Rejected data with a wrong signature (different sync key?)";

std::string random_text(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < size; ++i) out[i] = static_cast<char>(gen());
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(as_bytes(bytes))); }

std::string file_sha256(const fs::path& p) {
  auto text = read_whole_file(p);
  return text ? sha256_hex(*text) : "unreadable: " + text.error().text;
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  testing::write_bytes(p, bytes);
}

// Every path below `dir`, relative to it, sorted; folders end with "/".
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    std::string rel = fs::relative(e.path(), dir).generic_string();
    if (e.is_directory()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// --- Crafted streams --------------------------------------------------------

// One whole transfer stream as a sender with `key` would write it.
std::string craft_stream(std::string_view key, std::string_view type, std::string_view content,
                         std::optional<std::string> name = std::nullopt) {
  Header h;
  h.type = std::string(type);
  h.from = uuid_text();
  h.from_name = "Crafted";
  h.ts = now_ms();
  h.iv = hex_lower(random_bytes16());
  h.size = content.size();
  if (type == "clip") h.mime = "text/plain";
  h.name = std::move(name);
  MemorySource source(as_bytes(content));
  MemorySink sink;
  const Status st = write_transfer(derive_keys(key), h, source, sink);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text);
  return std::string(sink.data.begin(), sink.data.end());
}

// Offset of the first body byte: magic, length, header.
std::size_t body_offset(std::string_view stream) {
  const auto* p = reinterpret_cast<const unsigned char*>(stream.data());
  const std::uint32_t len = (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7];
  return 8 + len;
}

// Writes everything it can; false when the connection refused some of it.
bool send_bytes(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// What the receiver did with a connection within `timeout`.
constexpr int kClosed = -1;    // closed (end of input or reset) without a byte
constexpr int kNoAnswer = -2;  // still open and silent
int answer_of(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return kNoAnswer;
    break;
  }
  std::uint8_t byte = 0;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 1 ? byte : kClosed;
}

// What the transfer tests keep per host besides the fixture's slot.
struct TransferHost : engine_host::HostSlot {
  std::string name;
  fs::path downloads;
};

class TransferHosts : public engine_host::HostFixture<TransferHost> {
 protected:
  // Starts the engine host in host i on a fresh data directory whose
  // settings.json holds `settings` (a device name "Host<i>" and a download
  // folder of its own unless given), and waits until it is ready.
  void start(int i, Json settings = Json::object(), Env env = {}) {
    TransferHost& h = slot(i);
    h.dir = std::make_unique<TempDir>();
    h.downloads = h.dir->path() / "Downloads";
    fs::create_directories(h.downloads);
    fs::create_directories(h.dir->path() / "data");
    if (!settings.contains("DeviceName")) settings["DeviceName"] = "Host" + std::to_string(i);
    if (!settings.contains("DownloadFolder")) settings["DownloadFolder"] = h.downloads.string();
    h.name = settings["DeviceName"].get<std::string>();
    testing::write_bytes(h.dir->path() / "data" / "settings.json", settings.dump());
    launch(i, h.dir->path() / "data", std::move(env));
  }
  // A host that has the shared key from the start.
  void start_keyed(int i) { start(i, Json{{"SyncKey", kKey}}); }

  Json send_clip(int from, std::string_view mime, std::string_view bytes, std::vector<std::string> ids) {
    return ask(from, Json{{"cmd", "send_clip"}, {"mime", mime}, {"data_base64", engine_host::base64_encode(bytes)}, {"ids", ids}},
               30s);
  }
  Json send_files(int from, const std::vector<fs::path>& paths, const std::string& id) {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.string());
    return ask(from, Json{{"cmd", "send_files"}, {"paths", texts}, {"id", id}}, 60s);
  }

  std::optional<Json> wait_clip(int i, std::chrono::milliseconds timeout = 5s) {
    return client(i).wait_event(is_event("ClipReceived"), timeout);
  }
  // The events of host i up to and including the first `name` one; empty
  // when it did not come within `timeout`.
  std::vector<Json> events_until(int i, std::string name, std::chrono::milliseconds timeout = 5s) {
    std::vector<Json> seen;
    auto last = client(i).wait_event(
        [&](const Json& e) {
          seen.push_back(e);
          return e.value("event", "") == name;
        },
        timeout);
    if (!last) seen.clear();
    return seen;
  }
  static std::vector<Json> only(const std::vector<Json>& events, std::string_view name) {
    std::vector<Json> out;
    for (const Json& e : events)
      if (e.value("event", "") == name) out.push_back(e);
    return out;
  }

  // A connection from host `from`'s namespace to host `to`'s transfer port.
  UniqueFd connect_from(int from, int to, std::uint16_t port = kDefaultTcpPort) {
    auto fd = bed_->in_host(from, [&] { return tcp_connect(TestBed::address(to), port, 3s); });
    EXPECT_TRUE(fd.has_value()) << (fd ? "" : fd.error().text);
    return fd ? std::move(*fd) : UniqueFd();
  }
  // Writes `stream` on a fresh connection and returns what came back.
  int deliver(int from, int to, std::string_view stream, std::chrono::milliseconds timeout = 10s) {
    UniqueFd fd = connect_from(from, to);
    if (!fd) return kNoAnswer;
    // A receiver that refuses early may reset the connection while the
    // stream is still being written; the answer (none) tells.
    (void)send_bytes(fd.get(), stream);
    return answer_of(fd.get(), timeout);
  }
};

// --- Clips ---------------------------------------------------------------

TEST_F(TransferHosts, ClipsOfEveryKindArriveIntact) {
  make_bed(2);
  start(1);
  start(2);
  pair(1, 2);
  const std::string id2 = host(2).id;

  struct Case {
    std::string what, mime, bytes, kind;
  };
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + random_text(70000, 7);
  const std::vector<Case> cases = {
      {"text", "text/plain", "Grüße, 世界\r\nline two\n", "clipboard_text"},
      {"image", "image/png", png, "clipboard_image"},
      {"empty", "text/plain", "", "clipboard_text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An id that is not paired is skipped without a word.
    const Json answer = send_clip(1, c.mime, c.bytes, {"not-a-paired-id", id2});
    EXPECT_EQ(answer.value("count", -1), 1) << answer.dump();
    const auto received = events_until(2, "ClipReceived");
    ASSERT_FALSE(received.empty());
    const Json* clip = &received.back();
    EXPECT_EQ((*clip)["from"], "Host1");
    EXPECT_EQ((*clip)["mime"], c.mime);
    EXPECT_EQ((*clip)["size"], c.bytes.size());
    if (c.bytes.size() <= 16384) {
      EXPECT_EQ((*clip)["data_base64"], engine_host::base64_encode(c.bytes));
    } else {
      EXPECT_FALSE(clip->contains("data_base64"));  // size and hash only
    }
    EXPECT_EQ((*clip)["sha256"], sha256_hex(c.bytes));
    auto sent = client(1).wait_event(is_event("Transfer"), 2s);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, (Json{{"event", "Transfer"}, {"kind", c.kind}, {"direction", "send"}, {"route", "lan"},
                           {"bytes", c.bytes.size()}, {"ok", true}}));
    const auto got = only(received, "Transfer");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Json{{"event", "Transfer"}, {"kind", c.kind}, {"direction", "receive"}, {"route", "lan"},
                            {"bytes", c.bytes.size()}, {"ok", true}}));
  }
}

// A test of its own: 50 MiB written, read by the sending host, sealed, sent
// and opened again takes about a minute under ThreadSanitizer on a loaded
// machine, which is why that build gives this test a longer ctest limit
// (tests/net/CMakeLists.txt). The waits are for events, so they are wide.
TEST_F(TransferHosts, TheLargestClipArrivesAndOneByteMoreIsRefused) {
  make_bed(2);
  start(1);
  start(2);
  pair(1, 2);
  const std::string id2 = host(2).id;

  TempDir tmp;
  const std::string big = random_text(52428800, 50);
  write_file(tmp / "max.bin", big);
  // The same bytes and one more, without a second 50 MiB string.
  fs::copy_file(tmp / "max.bin", tmp / "over.bin");
  {
    std::ofstream over(tmp / "over.bin", std::ios::binary | std::ios::app);
    over << 'x';
    ASSERT_TRUE(over.flush());
  }
  ASSERT_EQ(fs::file_size(tmp / "over.bin"), big.size() + 1);
  Json answer = ask(1, Json{{"cmd", "send_clip"}, {"mime", "text/plain"}, {"data_file", (tmp / "max.bin").string()}, {"ids", {id2}}},
                    120s);
  EXPECT_EQ(answer.value("count", -1), 1) << answer.dump();
  auto clip = wait_clip(2, 30s);
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ((*clip)["size"], 52428800);
  EXPECT_EQ((*clip)["sha256"], sha256_hex(big));

  (void)client(1).drain_events(200ms);
  auto over = client(1).command(
      Json{{"cmd", "send_clip"}, {"mime", "text/plain"}, {"data_file", (tmp / "over.bin").string()}, {"ids", {id2}}}, 60s);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->value("ok", true), false);
  EXPECT_EQ(over->value("error", ""), "The clipboard is larger than 50 MB");
  // Refused before anything was sent: no Transfer event, nothing received.
  for (const Json& e : client(1).drain_events(500ms)) EXPECT_NE(e.value("event", ""), "Transfer") << e.dump();
  for (const Json& e : client(2).drain_events(200ms)) EXPECT_NE(e.value("event", ""), "ClipReceived");
}

// --- Files and folders ------------------------------------------------------

TEST_F(TransferHosts, FileArrivesByteExactAndSameNamesGetNumbers) {
  make_bed(2);
  start(1);
  start(2);
  pair(1, 2);
  const std::string id2 = host(2).id;
  TempDir src;
  const std::string big = random_text(10 * 1024 * 1024 + 7, 10);
  write_file(src / "big.bin", big);

  Json report = send_files(1, {src / "big.bin"}, id2);
  EXPECT_EQ(report["sent_count"], 1);
  EXPECT_EQ(report["failed_count"], 0);
  EXPECT_TRUE(report["first_error"].is_null()) << report.dump();
  const auto events = events_until(2, "FileReceived");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["from"], "Host1");
  EXPECT_EQ(events.back()["path"], (host(2).downloads / "big.bin").string());
  EXPECT_EQ(file_sha256(host(2).downloads / "big.bin"), sha256_hex(big));
  EXPECT_EQ(history_count(2, "Received big.bin (10.0 MB) from Host1"), 1u);
  EXPECT_EQ(history_count(1, "Sent big.bin (10.0 MB) to Host2"), 1u);

  // The receiver's progress: thinned to one event per 4 MiB, ending with a
  // finished one at the full size.
  const std::vector<Json> progress = only(events, "Progress");
  ASSERT_GE(progress.size(), 3u);
  std::uint64_t last = 0;
  for (std::size_t k = 0; k < progress.size(); ++k) {
    const Json& p = progress[k];
    EXPECT_EQ(p["label"], "Receiving big.bin from Host1");
    EXPECT_EQ(p["total"], big.size());
    const std::uint64_t done = p["done"].get<std::uint64_t>();
    EXPECT_EQ(p["finished"], k + 1 == progress.size());
    if (done != big.size()) {
      EXPECT_GE(done - last, 4194304u) << p.dump();
    }
    last = done;
  }
  EXPECT_EQ(progress.back()["done"], big.size());

  // Two files of one name in one call, then the first once more.
  write_file(src / "a" / "report.txt", "first");
  write_file(src / "b" / "report.txt", "second");
  report = send_files(1, {src / "a" / "report.txt", src / "b" / "report.txt"}, id2);
  EXPECT_EQ(report["sent_count"], 2);
  report = send_files(1, {src / "a" / "report.txt"}, id2);
  EXPECT_EQ(report["sent_count"], 1);
  EXPECT_EQ(tree(host(2).downloads),
            (std::vector<std::string>{"big.bin", "report (1).txt", "report (2).txt", "report.txt"}));
  EXPECT_EQ(read_whole_file(host(2).downloads / "report.txt").value_or(""), "first");
  EXPECT_EQ(read_whole_file(host(2).downloads / "report (1).txt").value_or(""), "second");
  EXPECT_EQ(read_whole_file(host(2).downloads / "report (2).txt").value_or(""), "first");

  // A path that does not exist fails on its own; the others are still sent.
  report = send_files(1, {src / "missing.txt", src / "b" / "report.txt"}, id2);
  EXPECT_EQ(report["sent_count"], 1);
  EXPECT_EQ(report["failed_count"], 1);
  EXPECT_EQ(report["first_error"], (src / "missing.txt").string() + ": file not found");
}

// The sending side of a folder: Photos with a.jpg, 2024/b.jpg and
// 2024/raw/c.jpg.
void make_photos(const fs::path& root) {
  write_file(root / "Photos" / "a.jpg", "aaaa");
  write_file(root / "Photos" / "2024" / "b.jpg", random_text(300000, 2));
  write_file(root / "Photos" / "2024" / "raw" / "c.jpg", "cc");
}

TEST_F(TransferHosts, FolderTreeKeepsItsFoldersOnALinuxPeer) {
  make_bed(2);
  start(1);
  start(2);
  pair(1, 2);
  TempDir src;
  make_photos(src.path());
  Json report = send_files(1, {src / "Photos"}, host(2).id);
  EXPECT_EQ(report["sent_count"], 3) << report.dump();
  EXPECT_EQ(report["failed_count"], 0);
  EXPECT_EQ(tree(host(2).downloads), (std::vector<std::string>{"Photos/", "Photos/2024/", "Photos/2024/b.jpg",
                                                                "Photos/2024/raw/", "Photos/2024/raw/c.jpg",
                                                                "Photos/a.jpg"}));
  for (const char* rel : {"Photos/a.jpg", "Photos/2024/b.jpg", "Photos/2024/raw/c.jpg"})
    EXPECT_EQ(file_sha256(host(2).downloads / rel), file_sha256(src / rel)) << rel;
  EXPECT_EQ(history_count(1, "Sent Photos/2024/raw/c.jpg (2 B) to Host2"), 1u);
  EXPECT_EQ(history_count(2, "Received Photos/2024/raw/c.jpg (2 B) from Host1"), 1u);
}

// The folder form depends on the platform word the receiver announced, as
// the sender stored it in its Peers list. Every accepted hello rewrites that
// word, so it cannot simply be edited on a running pair: host 1 runs on port
// base 47830 and therefore never hears host 2's hellos (they always go to UDP
// 47820), and its settings.json pairs it with host 2 beforehand under the
// platform word "macos" at 10.77.0.2:47821. Host 2 hears host 1 as usual.
TEST_F(TransferHosts, FolderTreeIsFlattenedForAnotherPlatform) {
  make_bed(2);
  const std::string id2 = uuid_text();
  start(2, Json{{"DeviceId", id2}, {"SyncKey", kKey}});
  start(1,
        Json{{"SyncKey", kKey},
             {"Peers", Json::array({Json{{"Id", id2}, {"Name", "Mac"}, {"Platform", "macos"}, {"Ip", "10.77.0.2"}, {"Port", 47821}}})}},
        {{"BRISVANE_PORT_BASE", "47830"}});
  ASSERT_EQ(host(2).id, id2);
  TempDir src;
  make_photos(src.path());
  Json report = send_files(1, {src / "Photos"}, id2);
  EXPECT_EQ(report["sent_count"], 3) << report.dump();
  EXPECT_EQ(tree(host(2).downloads),
            (std::vector<std::string>{"Photos - 2024 - b.jpg", "Photos - 2024 - raw - c.jpg", "Photos - a.jpg"}));
  EXPECT_EQ(file_sha256(host(2).downloads / "Photos - 2024 - b.jpg"), file_sha256(src / "Photos/2024/b.jpg"));
  EXPECT_EQ(history_count(1, "Sent Photos - 2024 - raw - c.jpg (2 B) to Mac"), 1u);
  // The premise held all along: host 1 still knows host 2 as "macos".
  const Json peers = ask(1, cmd("settings"))["settings"]["Peers"];
  bool still_macos = false;
  for (const Json& p : peers)
    if (p.value("Id", "") == id2) still_macos = p.value("Platform", "") == "macos";
  EXPECT_TRUE(still_macos) << peers.dump();
}

// --- Hostile and broken senders ---------------------------------------------

TEST_F(TransferHosts, ReplayedStreamGetsNoAnswer) {
  make_bed(2);
  start_keyed(1);
  const std::string stream = craft_stream(kKey, "clip", "pay me twice");
  EXPECT_EQ(deliver(2, 1, stream), 0x01);
  auto clip = wait_clip(1);
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ((*clip)["data_base64"], engine_host::base64_encode("pay me twice"));
  EXPECT_EQ((*clip)["from"], "Crafted");  // not paired: the header's name

  // The same bytes again: closed without a byte, nothing delivered, nothing
  // recorded.
  EXPECT_EQ(deliver(2, 1, stream), kClosed);
  for (const Json& e : client(1).drain_events(300ms)) EXPECT_NE(e.value("event", ""), "ClipReceived");
  EXPECT_EQ(history_count_prefix(1, "Incoming transfer from"), 0u);
}

TEST_F(TransferHosts, FlippedBodyByteIsRejectedAndLeavesNoFile) {
  make_bed(2);
  start_keyed(1);
  const std::string content = random_text(300000, 3);
  const std::string stream = craft_stream(kKey, "file", content, "flip.bin");
  std::string flipped = stream;
  flipped[body_offset(stream) + 1000] ^= 0x01;

  EXPECT_EQ(deliver(2, 1, flipped), 0x00);
  EXPECT_TRUE(tree(host(1).downloads).empty()) << tree(host(1).downloads).front();
  ASSERT_TRUE(eventually(
      [&] { return history_count(1, "Incoming transfer from 10.77.0.2 failed: " + std::string(kWrongSignatureReason)) == 1; },
      2s));
  auto t = client(1).wait_event(is_event("Transfer"), 2s);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)["ok"], false);

  // The IV of a rejected stream is not kept: the intact stream with the same
  // IV goes through.
  EXPECT_EQ(deliver(2, 1, stream), 0x01);
  EXPECT_EQ(tree(host(1).downloads), std::vector<std::string>{"flip.bin"});
  EXPECT_EQ(file_sha256(host(1).downloads / "flip.bin"), sha256_hex(content));
}

TEST_F(TransferHosts, ThirtyThirdConnectionIsClosedAtOnce) {
  // One source address gets at most 8 places: four hosts take all 32.
  make_bed(6);
  start_keyed(1);
  std::vector<UniqueFd> idle;
  for (int from = 2; from <= 5; ++from) {
    for (int k = 0; k < 8; ++k) {
      idle.push_back(connect_from(from, 1));
      ASSERT_TRUE(idle.back().valid());
    }
  }
  // Accepted in order, so the first 32 hold every place by now; the 33rd
  // comes from a host that has none yet.
  UniqueFd extra = connect_from(6, 1);
  ASSERT_TRUE(extra.valid());
  (void)send_bytes(extra.get(), craft_stream(kKey, "clip", "no room"));
  // "At once" set against the receiver's own limits: every one of them (the
  // read time-out, the header deadline) is 60 s, and an engine that held the
  // 33rd connection until a place came free would answer it after the idle
  // ones' header deadline. A quarter of that is a wide margin on both sides,
  // also on a loaded machine under a sanitizer.
  constexpr auto kAtOnce = 15s;
  static_assert(kAtOnce * 4 <= ReceiverLimits{}.header_deadline && kAtOnce * 4 <= ReceiverLimits{}.read_timeout);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(answer_of(extra.get(), kAtOnce), kClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kAtOnce);
  for (std::size_t k = 0; k < idle.size(); ++k) EXPECT_EQ(answer_of(idle[k].get(), 0ms), kNoAnswer) << k;

  // One of them gives up: its place is free again, and a real transfer goes
  // through.
  idle.front().reset();
  ASSERT_TRUE(eventually([&] { return history_count_prefix(1, "Incoming transfer from 10.77.0.2 failed: ") == 1; }, 3s));
  EXPECT_EQ(deliver(2, 1, craft_stream(kKey, "clip", "room again")), 0x01);
  auto clip = wait_clip(1);
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ((*clip)["data_base64"], engine_host::base64_encode("room again"));  // not "no room"
  for (const Json& e : client(1).drain_events(200ms)) EXPECT_NE(e.value("event", ""), "ClipReceived") << e.dump();
}

// The receiver's header deadline is 60 seconds and the engine host has no
// way to shorten it (the accept loop runs with the standard limits), so this
// test waits the real minute; it runs alone in its own ctest process.
TEST_F(TransferHosts, TricklingClientIsCutAtTheHeaderDeadline) {
  make_bed(2);
  start(1);
  start(2);
  pair(1, 2);
  const std::string stream = craft_stream(kKey, "clip", "slowly");
  UniqueFd slow = connect_from(2, 1);
  ASSERT_TRUE(slow.valid());
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> cut_after;
  bool sent_real = false;
  // One byte every two seconds: every read is well inside the 60-second read
  // time-out; only the deadline of the whole header phase can end it.
  for (std::size_t k = 0; k < stream.size() && std::chrono::steady_clock::now() - t0 < 80s; ++k) {
    if (!send_bytes(slow.get(), std::string_view(stream).substr(k, 1)) || answer_of(slow.get(), 2s) != kNoAnswer) {
      cut_after = std::chrono::steady_clock::now() - t0;
      break;
    }
    if (!sent_real && k == 2) {
      // A real transfer meanwhile is not held up by the trickling one.
      sent_real = true;
      EXPECT_EQ(send_clip(2, "text/plain", "meanwhile", {host(1).id}).value("count", -1), 1);
      auto clip = wait_clip(1);
      ASSERT_TRUE(clip.has_value());
      EXPECT_EQ((*clip)["data_base64"], engine_host::base64_encode("meanwhile"));
    }
  }
  ASSERT_TRUE(cut_after.has_value()) << "the trickling client was never cut";
  EXPECT_GE(*cut_after, 58s);
  EXPECT_LE(*cut_after, 66s);
  EXPECT_TRUE(eventually(
      [&] { return history_count(1, "Incoming transfer from 10.77.0.2 failed: The sender stopped responding") == 1; }, 2s));
}

TEST_F(TransferHosts, VanishedSenderLeavesTheReceiverRunning) {
  make_bed(2);
  start_keyed(1);
  const std::string content = random_text(2 * 1024 * 1024, 4);
  const std::string stream = craft_stream(kKey, "clip", content);
  {
    // The whole stream, then gone before the answer.
    UniqueFd fd = connect_from(2, 1);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(send_bytes(fd.get(), stream));
  }
  // Delivered: the receiver read to the end of the tag before it answered.
  auto clip = wait_clip(1);
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ((*clip)["sha256"], sha256_hex(content));
  // Its IV was committed as well ...
  EXPECT_EQ(deliver(2, 1, stream), kClosed);
  // ... and the receiver goes on answering.
  EXPECT_EQ(deliver(2, 1, craft_stream(kKey, "clip", "still there")), 0x01);
  auto next = wait_clip(1);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)["data_base64"], engine_host::base64_encode("still there"));
  // A failed answer byte, if the close came first, is at most one entry.
  EXPECT_LE(history_count_prefix(1, "Incoming transfer from 10.77.0.2 failed: "), 1u);
}

// A device whose listener no longer accepts (its accept queue is full): the
// SYN goes unanswered and the sender gives up after its connect time-out.
// The device was heard within 30 seconds, so that is 5 seconds; the
// 2-second choice needs a relay session, which does not exist yet, and is
// covered by the connect_timeout unit tests.
TEST_F(TransferHosts, ConnectGivesUpAfterFiveSecondsAgainstAFullQueue) {
  make_bed(2);
  start(1);
  start(2);
  pair(1, 2);
  client(2).process().stop();
  auto listener = bed_->in_host(2, [] { return listen_tcp(kDefaultTcpPort, 0); });
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  // Fill the queue (a backlog of 0 holds one connection) until a connect
  // times out.
  std::vector<UniqueFd> fillers;
  bool full = false;
  for (int k = 0; k < 8 && !full; ++k) {
    auto fd = bed_->in_host(2, [] { return tcp_connect(TestBed::address(2), kDefaultTcpPort, 500ms); });
    if (fd) {
      fillers.push_back(std::move(*fd));
    } else {
      full = true;
    }
  }
  ASSERT_TRUE(full) << "the accept queue never filled";

  (void)client(1).drain_events(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  const Json answer = send_clip(1, "text/plain", "anyone there?", {host(2).id});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(answer.value("count", -1), 0);
  EXPECT_GE(took, 4800ms);
  EXPECT_LE(took, 7s);
  EXPECT_EQ(history_count(1, "Clipboard to Host2 failed: Host2 did not answer at 10.77.0.2:47821 (offline or blocked by a firewall)"),
            1u);
  auto t = client(1).wait_event(is_event("Transfer"), 1s);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)["route"], "lan");
  EXPECT_EQ((*t)["ok"], false);
}

}  // namespace
}  // namespace brisvane
