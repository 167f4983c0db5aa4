// An engine host against a relay service that misbehaves on purpose: answers
// that inflate to hundreds of megabytes, floods of frames and notices, a
// download that trickles, a download or upload that keeps just enough pace
// for ever, a removal that is never answered, close messages followed at
// once by a reset, and "Retry-After: 0" on every refusal. Each row checks
// that the host's peak memory stays bounded and that every wait it takes
// ends within its bound.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "history.hpp"
#include "relay/relay_receive.hpp"
#include "relay/websocket.hpp"
#include "relay_fixture.hpp"

namespace brisvane::relay_net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Sanitizer builds carry shadow memory and a quarantine of freed blocks, so
// there the engine's resident size says nothing about what a flood cost; the
// memory bounds are checked in the normal build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryBoundsApply = false;
#else
constexpr bool kMemoryBoundsApply = true;
#endif
// Frames of the largest size in the frame flood. Where the memory bound is
// checked, more than twice the row's bound arrives (600 MiB), so that a queue
// without a limit would be seen. Under a sanitizer only the waits and the
// history are checked, and each 2 MiB frame costs the engine tens of
// milliseconds of shadow-memory work: 600 MiB would outlast the session the
// engine renews every 66 s at the tests' time scale (a renewal closes the
// connection being flooded). There five times what the inline queue holds
// still overflows it.
constexpr int kFloodFrames = kMemoryBoundsApply ? 300 : 40;
static_assert(kFloodFrames * kRelayMessageMax >= 5 * RelayJobQueues::kInlineBytesMax);

// What a gzip bomb inflates to: far above any bound below, about 256 KiB on
// the wire.
constexpr std::uint64_t kBombBytes = 256 * kMiB;

// The peak resident size of a process, in bytes (VmHWM).
std::uint64_t peak_rss(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

enum class Mode {
  BombOnSession,
  BombOnUpload,
  BombOnDelete,
  FrameFlood,
  NoticeFlood,
  TrickledGet,
  PacedGet,
  PacedPost,
  SilentDelete,
  CloseThenDrop,
  TwoCopies,
  RetryAfterZero,
  NoiseBlobFlood,
  PresenceFlood,
};

struct Row {
  const char* name;
  Mode mode;
  std::uint64_t memory_bound;
  std::uint16_t code = 0;  // CloseThenDrop
};

std::string base64(ByteSpan data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::uint32_t b0 = data[i];
    const std::uint32_t b1 = i + 1 < data.size() ? data[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < data.size() ? data[i + 2] : 0;
    const std::uint32_t v = b0 << 16 | b1 << 8 | b2;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < data.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string row_name(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

class HostileRelay : public RelayFixture, public ::testing::WithParamInterface<Row> {
 protected:
  // Engine 0 with history entries already on its disk, engine 1 beside it,
  // both logged in and paired.
  void start_seeded_pair() {
    start_relay();
    engines_.resize(2);
    engines_[0].dir = std::make_unique<testing::TempDir>();
    const auto data = engines_[0].dir->path() / "data";
    std::filesystem::create_directories(data);
    HistoryList seeded;
    for (int i = 0; i < 5; ++i)
      seeded.push_back(Entry{1'700'000'000'000 + static_cast<std::uint64_t>(i), "received",
                             "Received seed" + std::to_string(i) + ".txt", std::nullopt});
    testing::write_bytes(data / std::string(kHistoryFile), serialize_history(seeded));
    start_engine(0);
    start_engine(1);
    expect_paired(0, 1);
  }

  std::uint64_t peak(std::size_t n) { return peak_rss(engines_[n].client->process().pid()); }

  bool history_has_seeds(std::size_t n) {
    const auto h = history(n);
    for (int i = 0; i < 5; ++i)
      if (std::find(h.begin(), h.end(), "Received seed" + std::to_string(i) + ".txt") == h.end()) return false;
    return true;
  }

  // Noise blobs from engine 1 to engine 0 on the stand-in; their ids.
  std::vector<std::string> noise_blobs(int count, bool announce = true) {
    const Json a = relay_cmd(Json{{"cmd", "store_blob"}, {"from", engines_[1].id}, {"to", engines_[0].id},
                                  {"count", count}, {"announce", announce}});
    std::vector<std::string> ids;
    if (a.contains("ids"))
      for (const Json& id : a["ids"]) ids.push_back(id.get<std::string>());
    return ids;
  }

  bool blob_deleted(const std::string& id) {
    const Json s = relay_cmd(cmd("state"));
    for (const Json& b : s["blobs"])
      if (b.value("id", "") == id) return b.value("deleted", false);
    return false;
  }

  // The stand-in's events until one matches `last`, counting those that
  // match `counted` on the way; nothing when `last` did not come in time.
  std::optional<int> count_until(const std::function<bool(const Json&)>& counted,
                                 const std::function<bool(const Json&)>& last, std::chrono::milliseconds timeout) {
    int n = 0;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto e = relay_event([](const Json&) { return true; }, left);
      if (!e) return std::nullopt;
      if (counted(*e)) ++n;
      if (last(*e)) return n;
    }
  }

  static std::function<bool(const Json&)> blob_event(std::string name, std::string id) {
    return [name, id](const Json& e) { return e.value("event", "") == name && e.value("id", "") == id; };
  }

  static constexpr const char* kReplaced = "Brisvane Remote: another copy of this device connected.";

  // --- the rows ---------------------------------------------------------

  void bomb_on_session() {
    relay_cmd(Json{{"cmd", "bomb"}, {"endpoint", "session"}, {"count", 8}, {"inflated", kBombBytes}});
    start_engine(0);
    // Each bomb is an unexpected answer; once they are spent the session
    // comes up as usual.
    ASSERT_TRUE(eventually([&] { return status(0) == "Brisvane Remote sent an unexpected answer."; }, 20s))
        << status(0);
    ASSERT_TRUE(eventually([&] { return status(0) == "connected"; }, 30s)) << status(0);
  }

  void bomb_on_upload() {
    stop_engine(1);
    ASSERT_TRUE(eventually([&] { return !sees_online(0, 1); }, 15s));
    relay_cmd(Json{{"cmd", "bomb"}, {"endpoint", "post"}, {"count", 1}, {"inflated", kBombBytes}});
    const auto path = engines_[0].dir->path() / "upload.bin";
    testing::write_bytes(path, std::string(50000, 'u'));
    auto a = engines_[0].client->command(
        Json{{"cmd", "send_files"}, {"paths", Json::array({Json(path.string())})}, {"id", engines_[1].id}}, 60s);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->value("sent_count", -1), 0) << a->dump();
    const auto h = history(0);
    EXPECT_TRUE(std::any_of(h.begin(), h.end(), [](const std::string& t) {
      return t.ends_with("Brisvane Remote sent an unexpected answer");
    })) << ::testing::PrintToString(h);
  }

  void bomb_on_delete() {
    relay_cmd(Json{{"cmd", "bomb"}, {"endpoint", "delete"}, {"count", 1}, {"inflated", kBombBytes}});
    const auto first = noise_blobs(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(relay_event(blob_event("blob_delete", first[0]), 20s).has_value());
    // The worker is free for the next blob.
    const auto second = noise_blobs(1);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_TRUE(relay_event(blob_event("blob_delete", second[0]), 20s).has_value());
  }

  void frame_flood() {
    // A frame that passes every check before the queue: sealed with the
    // group's key, its plaintext begins like a transfer and is noise after.
    // A relay makes such frames from ones it carried.
    const Keys keys = derive_keys(kLongKey);
    // Sender, IV, then the largest plaintext a message holds (unpadded).
    const auto sender = parse_uuid_bytes(engines_[1].id).value();
    Bytes frame(sender.begin(), sender.end());
    std::array<std::uint8_t, 16> iv{};
    iv[0] = 1;
    frame.insert(frame.end(), iv.begin(), iv.end());
    Bytes plain(kRelayMessageMax - 16 - frame.size());
    std::mt19937_64 noise(7);
    for (auto& b : plain) b = static_cast<std::uint8_t>(noise());
    plain[0] = 'B';
    relay_seal_cipher(keys, iv).apply(plain);
    frame.insert(frame.end(), plain.begin(), plain.end());
    auto a = relay_->command(Json{{"cmd", "flood_binary"}, {"to", engines_[0].id},
                                  {"b64", base64(frame)}, {"count", kFloodFrames}},
                             60s);
    ASSERT_TRUE(a.has_value() && a->value("sent", 0) == kFloodFrames) << (a ? a->dump() : "no answer");
    // The session survives and is still served.
    ASSERT_TRUE(eventually([&] { return status(0) == "connected" && sees_online(0, 1); }, 30s)) << status(0);
  }

  void notice_flood() {
    const auto ids = noise_blobs(1, false);
    ASSERT_EQ(ids.size(), 1u);
    const std::string notice =
        Json{{"t", "blob"}, {"id", ids[0]}, {"from", engines_[1].id}}.dump();
    auto a = relay_->command(Json{{"cmd", "flood_text"}, {"to", engines_[0].id}, {"text", notice}, {"count", 5000}},
                             60s);
    ASSERT_TRUE(a.has_value() && a->value("sent", 0) == 5000);
    // A marker blob announced after the flood is fetched after every job the
    // flood queued: by then the flooded blob was fetched once, no more.
    const auto marker = noise_blobs(1);
    ASSERT_EQ(marker.size(), 1u);
    auto gets = count_until(blob_event("blob_get", ids[0]), blob_event("blob_get", marker[0]), 60s);
    ASSERT_TRUE(gets.has_value());
    EXPECT_EQ(*gets, 1);
    EXPECT_TRUE(blob_deleted(ids[0]));
  }

  void trickled_get() {
    relay_cmd(Json{{"cmd", "blob_fault"}, {"op", "get"}, {"trickle_bps", 2}, {"count", 1}});
    const auto slow = noise_blobs(1);
    ASSERT_EQ(slow.size(), 1u);
    ASSERT_TRUE(relay_event(blob_event("blob_get", slow[0]), 20s).has_value());
    const auto next = noise_blobs(1);
    ASSERT_EQ(next.size(), 1u);
    // The pace window (5 s here) ends the slow download; the next blob is
    // fetched, and the slow one stays on the service for another try.
    ASSERT_TRUE(relay_event(blob_event("blob_get", next[0]), 30s).has_value());
    EXPECT_FALSE(blob_deleted(slow[0]));
    const auto h = history(0);
    EXPECT_TRUE(std::any_of(h.begin(), h.end(), [](const std::string& t) {
      return t.starts_with("Incoming Brisvane Remote transfer failed: ");
    })) << ::testing::PrintToString(h);
  }

  // A blob's time at the tests' scale: the base (60 s scaled, but never
  // below 10 s) plus 20 ms for each 64 KiB of its size.
  static std::chrono::milliseconds blob_deadline(std::uint64_t blob_bytes) {
    return 10000ms + 20ms * static_cast<long>((blob_bytes + 65535) / 65536);
  }
  static bool has_entry_ending(const std::vector<std::string>& h, std::string_view end) {
    return std::any_of(h.begin(), h.end(), [&](const std::string& t) { return t.ends_with(end); });
  }
  std::filesystem::path file_of(std::size_t n, std::uint64_t size) {
    const auto path = engines_[n].dir->path() / "paced.bin";
    testing::write_bytes(path, std::string(size, 'p'));
    return path;
  }

  // A real blob of 2 MiB (a 1.5 MiB file, padded) sent at 64 KiB a second:
  // five times the pace floor (64 KiB in every 5 s here), where the whole
  // would take 32 s. Only the blob's own deadline ends it, and it is then
  // left on the service like any download that broke off.
  void paced_get() {
    relay_cmd(Json{{"cmd", "blob_fault"}, {"op", "get"}, {"trickle_bps", 65536}, {"chunk", 16384}, {"count", 1}});
    auto sent = engines_[1].client->command(
        Json{{"cmd", "send_files"}, {"paths", Json::array({Json(file_of(1, 1536 * 1024).string())})},
             {"id", engines_[0].id}},
        60s);
    ASSERT_TRUE(sent.has_value());
    auto end = relay_event(event_is("blob_get_end"), 60s);
    ASSERT_TRUE(end.has_value());
    const std::string id = end->value("id", "");
    const std::uint64_t length = end->value("length", 0u);
    EXPECT_EQ(length, 2 * kMiB + 16);
    EXPECT_LT(end->value("sent", 0u), length) << "the download was not cut";
    // The stand-in's clock starts when the request reached it, after the
    // engine's; a loaded machine may delay that, never the deadline itself.
    EXPECT_GE(end->value("elapsed_ms", 0), (blob_deadline(length) - 3s).count());
    ASSERT_TRUE(eventually([&] {
      return has_entry_ending(history(0), "HTTP request failed: the transfer took too long");
    }, 10s)) << ::testing::PrintToString(history(0));
    EXPECT_FALSE(blob_deleted(id));
    // The lane is free for the next blob.
    const auto next = noise_blobs(1);
    ASSERT_EQ(next.size(), 1u);
    ASSERT_TRUE(relay_event(blob_event("blob_get", next[0]), 30s).has_value());
  }

  // An upload of 25 MiB (a 24 MiB file, padded) read by the service at 64
  // KiB a second, far more than the socket buffers between them hold: the
  // pace is kept, and the blob's deadline ends the upload as a failed send
  // (where the whole would take over six minutes) that says why.
  void paced_post() {
    relay_cmd(Json{{"cmd", "blob_fault"}, {"op", "post"}, {"trickle_bps", 65536}, {"chunk", 16384}, {"count", 1}});
    const auto start = Clock::now();
    auto sent = engines_[0].client->command(
        Json{{"cmd", "send_files"}, {"paths", Json::array({Json(file_of(0, 24 * kMiB).string())})},
             {"id", engines_[1].id}},
        80s);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(sent.has_value()) << "the upload was not ended";
    EXPECT_EQ(sent->value("sent_count", -1), 0) << sent->dump();
    // Not cut before its time (a pace kept this well never falls below the
    // floor), and nothing was stored.
    EXPECT_GE(took, blob_deadline(25 * kMiB + 16));
    EXPECT_TRUE(has_entry_ending(
        history(0), "Brisvane Remote took too long to take the file (the connection is too slow for its size)"))
        << ::testing::PrintToString(history(0));
    const Json state = relay_cmd(cmd("state"));
    for (const Json& b : state["blobs"]) EXPECT_NE(b.value("from", ""), engines_[0].id);
  }

  void silent_delete() {
    relay_cmd(Json{{"cmd", "blob_fault"}, {"op", "delete"}, {"silent", true}, {"count", 1}});
    const auto first = noise_blobs(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(relay_event(blob_event("blob_delete", first[0]), 20s).has_value());
    const auto next = noise_blobs(1);
    ASSERT_EQ(next.size(), 1u);
    // The removal's deadline (10 s here) frees the worker.
    ASSERT_TRUE(relay_event(blob_event("blob_get", next[0]), 30s).has_value());
  }

  void close_then_drop(std::uint16_t code) {
    const std::string a = engines_[0].id;
    (void)relay_->drain_events(300ms);
    if (code == 4000) {
      relay_cmd(Json{{"cmd", "close"}, {"device", a}, {"code", code}, {"drop", true}});
      ASSERT_TRUE(eventually([&] { return status(0) == kReplaced; }, 10s)) << status(0);
      // Stopped: no new attempt within the long wait (18 s here).
      EXPECT_FALSE(relay_event(event_is("session"), 3s).has_value());
      EXPECT_EQ(status(0), kReplaced);
      return;
    }
    if (code == 4001) {
      // Each 4001 asks for a new session at once. Taken as a lost
      // connection instead, the back-off would double every time: twenty in
      // a row would then sleep at least 38 s in all.
      const auto start = Clock::now();
      for (int i = 0; i < 20; ++i) {
        relay_cmd(Json{{"cmd", "close"}, {"device", a}, {"code", code}, {"drop", true}});
        ASSERT_TRUE(relay_event(event_is("ws_close", a), 10s).has_value()) << i;
        ASSERT_TRUE(relay_event(event_is("ws_open", a), 10s).has_value()) << i;
      }
      EXPECT_LT(Clock::now() - start, 30s);
      expect_paired(0, 1);
      return;
    }
    // Any other code: the connection is lost, and the device comes back.
    relay_cmd(Json{{"cmd", "close"}, {"device", a}, {"code", code}, {"drop", true}});
    ASSERT_TRUE(relay_event(event_is("ws_close", a), 10s).has_value());
    ASSERT_TRUE(relay_event(event_is("ws_open", a), 10s).has_value());
    expect_paired(0, 1);
    EXPECT_EQ(status(0), "connected");
  }

  void two_copies() {
    relay_cmd(Json{{"cmd", "replace_drop"}, {"on", true}});
    // Engine 2 runs on a copy of engine 0's settings: the same device id.
    engines_.resize(3);
    engines_[2].dir = std::make_unique<testing::TempDir>();
    std::filesystem::create_directories(engines_[2].dir->path() / "data");
    std::filesystem::copy_file(engines_[0].dir->path() / "data" / "settings.json",
                               engines_[2].dir->path() / "data" / "settings.json");
    (void)relay_->drain_events(300ms);
    start_engine(2);
    ASSERT_EQ(engines_[2].id, engines_[0].id);
    ASSERT_TRUE(eventually([&] { return status(0) == kReplaced; }, 10s)) << status(0);
    ASSERT_TRUE(eventually([&] { return status(2) == "connected"; }, 10s)) << status(2);
    // The newer copy's own open, then none: the older copy stays stopped.
    ASSERT_TRUE(relay_event(event_is("ws_open"), 10s).has_value());
    int opens = 0;
    std::string seen;
    for (const Json& e : relay_->drain_events(4s)) {
      if (e.value("event", "") == "ws_open") ++opens;
      seen += e.dump() + "\n";
    }
    EXPECT_EQ(opens, 0) << seen;
    EXPECT_EQ(status(0), kReplaced);
    EXPECT_EQ(status(2), "connected");
  }

  void noise_blob_flood() {
    // Blobs of noise, each a failed receipt: the history keeps what it had.
    const auto ids = noise_blobs(300);
    ASSERT_EQ(ids.size(), 300u);
    // The queue holds 256: the rest come back with the session renewal at
    // 66 s, so the wait runs well past it (the ctest limit is 240 s).
    auto deleted = count_until(event_is("blob_delete"), blob_event("blob_delete", ids.back()), 180s);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(*deleted, 300);
    const auto h = history(0);
    EXPECT_LE(std::ranges::count_if(h, [](const std::string& t) {
                return t.starts_with("Incoming Brisvane Remote transfer failed: ");
              }),
              20)
        << ::testing::PrintToString(h);
  }

  void presence_flood() {
    const std::string a = engines_[0].id;
    (void)relay_->drain_events(300ms);
    const auto start = Clock::now();
    auto sent = relay_->command(
        Json{{"cmd", "flood_text"}, {"to", a}, {"text", R"({"t":"join","id":"{uuid}"})"}, {"count", 10000}}, 60s);
    ASSERT_TRUE(sent.has_value() && sent->value("sent", 0) == 10000);
    std::this_thread::sleep_for(2s);  // what the flood set off has time to go out
    int hellos = 0;
    for (const Json& e : relay_->drain_events(300ms))
      if (e.value("event", "") == "group_frame" && e.value("device", "") == a) ++hellos;
    // At most one group hello a second, however many devices joined.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    EXPECT_LE(hellos, seconds + 2) << seconds << " s";
    // The real peer is still there.
    ASSERT_TRUE(eventually([&] { return status(0) == "connected" && sees_online(0, 1); }, 10s));
  }

  void retry_after_zero() {
    Json answers = Json::array();
    for (int i = 0; i < 2000; ++i)
      answers.push_back(Json{{"status", 503}, {"headers", Json{{"Retry-After", "0"}}}});
    relay_cmd(Json{{"cmd", "session_script"}, {"answers", answers}});
    (void)relay_->drain_events(300ms);
    start_engine(0);
    // Every answer asks for no wait; the back-off still grows (10 ms steps
    // here, doubling), so a few seconds see a handful of requests, not
    // thousands.
    int sessions = 0;
    for (const Json& e : relay_->drain_events(5s))
      if (e.value("event", "") == "session") ++sessions;
    EXPECT_GE(sessions, 2);
    EXPECT_LE(sessions, 40);
    EXPECT_EQ(status(0), "Brisvane Remote answered 503.");
  }
};

TEST_P(HostileRelay, StaysBoundedAndEveryWaitEnds) {
  const Row& row = GetParam();
  switch (row.mode) {
    case Mode::BombOnSession:
    case Mode::RetryAfterZero:
      start_relay();
      break;
    default:
      start_seeded_pair();
      break;
  }
  switch (row.mode) {
    case Mode::BombOnSession: bomb_on_session(); break;
    case Mode::BombOnUpload: bomb_on_upload(); break;
    case Mode::BombOnDelete: bomb_on_delete(); break;
    case Mode::FrameFlood: frame_flood(); break;
    case Mode::NoticeFlood: notice_flood(); break;
    case Mode::TrickledGet: trickled_get(); break;
    case Mode::PacedGet: paced_get(); break;
    case Mode::PacedPost: paced_post(); break;
    case Mode::SilentDelete: silent_delete(); break;
    case Mode::CloseThenDrop: close_then_drop(row.code); break;
    case Mode::TwoCopies: two_copies(); break;
    case Mode::RetryAfterZero: retry_after_zero(); break;
    case Mode::NoiseBlobFlood: noise_blob_flood(); break;
    case Mode::PresenceFlood: presence_flood(); break;
  }
  if (HasFatalFailure()) return;
  for (std::size_t n = 0; kMemoryBoundsApply && n < engines_.size(); ++n) {
    if (!engines_[n].client) continue;
    EXPECT_LT(peak(n), row.memory_bound) << "engine " << n << " peak " << peak(n) / kMiB << " MiB";
  }
  // The history entries on disk before the flood are still there after it.
  if (engines_.size() > 1 && row.mode != Mode::BombOnSession && row.mode != Mode::RetryAfterZero) {
    EXPECT_TRUE(history_has_seeds(0)) << ::testing::PrintToString(history(0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileRelay,
    ::testing::Values(Row{"GzipBombOnSession", Mode::BombOnSession, 128 * kMiB},
                      Row{"GzipBombOnUploadAnswer", Mode::BombOnUpload, 128 * kMiB},
                      Row{"GzipBombOnDelete", Mode::BombOnDelete, 128 * kMiB},
                      Row{"FrameFlood", Mode::FrameFlood, 256 * kMiB},
                      Row{"NoticeFlood", Mode::NoticeFlood, 128 * kMiB},
                      Row{"TrickledGet", Mode::TrickledGet, 128 * kMiB},
                      Row{"PacedGetEndsAtItsDeadline", Mode::PacedGet, 128 * kMiB},
                      Row{"PacedPostEndsAtItsDeadline", Mode::PacedPost, 128 * kMiB},
                      Row{"SilentDelete", Mode::SilentDelete, 128 * kMiB},
                      Row{"CloseThenDrop4000", Mode::CloseThenDrop, 128 * kMiB, 4000},
                      Row{"CloseThenDrop4001", Mode::CloseThenDrop, 128 * kMiB, 4001},
                      Row{"CloseThenDrop4002", Mode::CloseThenDrop, 128 * kMiB, 4002},
                      Row{"CloseThenDrop1000", Mode::CloseThenDrop, 128 * kMiB, 1000},
                      Row{"CloseThenDropUnknownCode", Mode::CloseThenDrop, 128 * kMiB, 4999},
                      Row{"TwoCopiesOfOneDevice", Mode::TwoCopies, 128 * kMiB},
                      Row{"RetryAfterZero", Mode::RetryAfterZero, 128 * kMiB},
                      Row{"NoiseBlobFlood", Mode::NoiseBlobFlood, 128 * kMiB},
                      Row{"PresenceFlood", Mode::PresenceFlood, 128 * kMiB}),
    row_name);

}  // namespace
}  // namespace brisvane::relay_net
