// What "relay-in" and "relay-blob" do with one job: the sender checks, the
// age windows, when a stored blob is deleted or kept, the size refusal, and
// how many history entries failures from the relay may take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/replay.hpp"
#include "fakes.hpp"
#include "lib/hex.hpp"
#include "lib/random.hpp"
#include "paths.hpp"
#include "proto/transfer.hpp"
#include "relay/relay_receive.hpp"

namespace brisvane::relay_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPeer = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::uint64_t kMinute = 60 * 1000;

// A blob download answered from memory.
class FakeDownload final : public HttpBodyStream {
 public:
  FakeDownload(Result<long> status, Bytes body, bool cut)
      : status_(std::move(status)), body_(std::move(body)), source_(body_), cut_(cut) {}
  Result<long> status() override { return status_; }
  Result<std::size_t> read_some(MutableByteSpan buf) override {
    auto n = source_.read_some(buf);
    if (n && *n == 0 && cut_) return fail(IoKind::ConnectionReset, "Connection dropped");
    return n;
  }
  std::optional<std::uint64_t> content_length() override { return body_.size(); }
  void set_deadline(std::chrono::steady_clock::time_point) override {}  // answered from memory at once

 private:
  Result<long> status_;
  Bytes body_;
  MemorySource source_;
  bool cut_;
};

struct StoredBlob {
  Result<long> status = 200;
  Bytes body;
  bool cut = false;
};

class Receive : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    keys_ = engine_keys(*engine_);
    own_id_ = settings_snapshot(*engine_).device_id;
    ASSERT_TRUE(update_settings(*engine_, [&](Settings& s) { s.download_folder = downloads_.path().string(); }));
    client_.env = env();
    client_.env.http_stream = [this](const HttpRequest& r) -> std::unique_ptr<HttpBodyStream> {
      downloads.push_back(r);
      const std::string id = r.url.substr(r.url.rfind('/') + 1);
      auto it = blobs.find(id);
      if (it == blobs.end()) return std::make_unique<FakeDownload>(fail(IoKind::ConnectionRefused, "no"), Bytes{}, false);
      return std::make_unique<FakeDownload>(it->second.status, it->second.body, it->second.cut);
    };
    client_.set_link(RelayLink{std::make_shared<OutQueue>(), "http://127.0.0.1:9", "tok", 4096, 1048576});
  }

  Header clip_header(std::string_view text, std::uint64_t age_ms = 0, std::string_view from = kPeer) {
    Header h;
    h.type = "clip";
    h.from = std::string(from);
    h.from_name = "laptop";
    h.ts = now_ms() - age_ms;
    h.iv = hex_lower(random_bytes16());
    h.size = text.size();
    h.mime = "text/plain";
    return h;
  }
  Bytes stream(const Header& h, std::string_view body) {
    MemorySource source(as_bytes(body));
    MemorySink sink;
    EXPECT_TRUE(write_transfer(*keys_, h, source, sink));
    return sink.data;
  }
  Bytes clip_stream(std::string_view text, std::uint64_t age_ms = 0) {
    return stream(clip_header(text, age_ms), text);
  }
  Bytes file_stream(std::string_view name, std::string_view content) {
    Header h = clip_header(content);
    h.type = "file";
    h.name = std::string(name);
    h.mime.reset();
    return stream(h, content);
  }

  DeviceIdBytes peer_bytes() const { return parse_uuid_bytes(kPeer).value(); }
  void run_inline(const Bytes& plain, std::optional<DeviceIdBytes> from = std::nullopt) {
    relay_handle_job(*engine_, client_, InlineJob{from.value_or(peer_bytes()), plain});
  }
  void run_blob(const std::string& id, Bytes stream_bytes) {
    blobs[id].body = relay_seal(*keys_, stream_bytes);
    relay_handle_job(*engine_, client_, BlobJob{id, std::string(kPeer)});
  }

  int deletes() const {
    int n = 0;
    for (const auto& r : requests) n += r.method == "DELETE";
    return n;
  }
  int acks() {
    auto link = client_.link();
    return link ? static_cast<int>(link->queue->take_all().size()) : 0;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const Entry& e : history_snapshot(*engine_)) out.push_back(e.text);
    return out;
  }
  std::string newest_text() {
    auto h = history_snapshot(*engine_);
    return h.empty() ? std::string() : h.front().text;
  }

  testing::TempDir downloads_;
  std::shared_ptr<const Keys> keys_;
  std::string own_id_;
  std::map<std::string, StoredBlob> blobs;
  std::vector<HttpRequest> downloads;
};

const std::string kFailed = "Incoming Brisvane Remote transfer failed: ";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(Receive, OnlyTheSenderNamedInTheFrameMayHaveSentTheStream) {
  const std::string other = "11111111-2222-4333-8444-555555555555";
  struct Case {
    std::string why;
    std::string header_from;
    std::string frame_from;
    bool bad_iv;
    bool delivered;
  } cases[] = {
      {"matching", std::string(kPeer), std::string(kPeer), false, true},
      {"upper-case header id", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", std::string(kPeer), false, true},
      {"another device's frame", std::string(kPeer), other, false, false},
      {"our own id", own_id_, own_id_, false, false},
      {"our own id in upper case", upper(own_id_), own_id_, false, false},
      {"iv not hexadecimal", std::string(kPeer), std::string(kPeer), true, false},
  };
  for (const Case& c : cases) {
    time_.advance(std::chrono::milliseconds(2 * kMinute));  // past the entry ration
    Header h = clip_header("hello", 0, c.header_from);
    Bytes s = stream(h, "hello");
    if (c.bad_iv) {
      // Same length, so the stream stays well formed up to the check.
      std::string text(s.begin(), s.end());
      text.replace(text.find(h.iv), 32, std::string(32, 'g'));
      s.assign(text.begin(), text.end());
    }
    const int clips = rec_.count<events::ClipReceived>();
    const std::size_t entries = history_snapshot(*engine_).size();
    run_inline(s, parse_uuid_bytes(c.frame_from).value());
    EXPECT_EQ(rec_.count<events::ClipReceived>() - clips, c.delivered ? 1 : 0) << c.why;
    EXPECT_EQ(acks(), c.delivered ? 1 : 0) << c.why;
    if (!c.delivered) {
      ASSERT_EQ(history_snapshot(*engine_).size(), entries + 1) << c.why;
      EXPECT_EQ(newest_text(), kFailed + "The sender does not match") << c.why;
    }
  }
}

TEST_F(Receive, AgeWindowsOfInlineStreamsAndBlobs) {
  struct Case {
    std::string why;
    bool blob;
    std::uint64_t age_ms;
    bool delivered;
  } cases[] = {
      {"inline 14 minutes old", false, 14 * kMinute, true},
      {"inline 16 minutes old", false, 16 * kMinute, false},
      {"blob 24 hours old", true, 24 * 60 * kMinute, true},
      {"blob 24 hours 14 minutes old", true, (24 * 60 + 14) * kMinute, true},
      {"blob 24 hours 16 minutes old", true, (24 * 60 + 16) * kMinute, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    time_.advance(std::chrono::milliseconds(2 * kMinute));
    const int clips = rec_.count<events::ClipReceived>();
    const int deleted = deletes();
    Bytes s = clip_stream("hi", c.age_ms);
    if (c.blob) {
      run_blob("b" + std::to_string(n++), s);
      EXPECT_EQ(deletes() - deleted, 1) << c.why;  // received or not, it is done
    } else {
      run_inline(s);
    }
    EXPECT_EQ(rec_.count<events::ClipReceived>() - clips, c.delivered ? 1 : 0) << c.why;
    if (!c.delivered) {
      EXPECT_EQ(newest_text(), kFailed + "Clock of laptop is off by more than 15 minutes") << c.why;
    }
  }
}

TEST_F(Receive, ABlobIsDeletedOnlyWhenItIsDoneWith) {
  // A file header whose folder is a link here: this device refuses it, the
  // data is fine.
  fs::create_directory(downloads_.path() / "elsewhere");
  fs::create_directory_symlink(downloads_.path() / "elsewhere", downloads_.path() / "photos");
  Header linked = clip_header("abc");
  linked.type = "file";
  linked.name = "a.txt";
  linked.dir = "photos";
  linked.mime.reset();

  Header in_flight = clip_header("abc");
  Header delivered_before = clip_header("abc");
  Header huge = clip_header("abc");
  huge.type = "file";
  huge.name = "big.bin";
  huge.mime.reset();
  huge.size = 1048576;  // with its framing past the link's blob limit of 1048576

  struct Case {
    std::string why;
    StoredBlob blob;
    std::function<void()> before;
    bool deleted;
    std::string entry;  // the newest history text afterwards ("" for none new)
  } cases[] = {
      {"noise", {200, Bytes(4096, 0x5a), false}, {}, true, kFailed + "Not a Brisvane connection"},
      {"its iv is being received elsewhere", {200, relay_seal(*keys_, stream(in_flight, "abc")), false},
       [&] { engine_->replay.lock()->in_flight.insert(replay_key(in_flight.iv)); }, false, ""},
      {"delivered before", {200, relay_seal(*keys_, stream(delivered_before, "abc")), false},
       [&] { replay_commit(*engine_->replay.lock(), delivered_before.iv, delivered_before.ts, now_ms()); }, true,
       ""},
      {"its folder is a link here", {200, relay_seal(*keys_, stream(linked, "abc")), false}, {}, false,
       kFailed + "A folder is a link to somewhere else"},
      {"larger than the blob limit", {200, relay_seal(*keys_, stream(huge, std::string(1048576, 'x'))), false}, {},
       true, kFailed + std::string(kStreamTooLarge)},
      {"download cut", {200, [&] {
         Bytes b = relay_seal(*keys_, clip_stream("abcdef"));
         b.resize(60);
         return b;
       }(), true}, {}, false, kFailed + "Connection dropped"},
      {"not found", {404, {}, false}, {}, false, ""},
      {"bad request", {400, {}, false}, {}, false, ""},
      {"no answer", {fail(IoKind::TimedOut, "timed out"), {}, false}, {}, false, ""},
  };
  int n = 0;
  for (Case& c : cases) {
    time_.advance(std::chrono::milliseconds(2 * kMinute));
    if (c.before) c.before();
    const std::string id = "blob" + std::to_string(n++);
    blobs[id] = c.blob;
    const int deleted = deletes();
    const std::size_t entries = history_snapshot(*engine_).size();
    relay_handle_job(*engine_, client_, BlobJob{id, std::string(kPeer)});
    EXPECT_EQ(deletes() - deleted, c.deleted ? 1 : 0) << c.why;
    if (c.entry.empty()) {
      EXPECT_EQ(history_snapshot(*engine_).size(), entries) << c.why;
    } else {
      EXPECT_EQ(newest_text(), c.entry) << c.why;
    }
    EXPECT_EQ(*engine_->reserved_download_bytes.lock(), 0u) << c.why;
  }
  EXPECT_FALSE(fs::exists(downloads_.path() / "elsewhere" / "a.txt"));
  EXPECT_FALSE(fs::exists(downloads_.path() / "big.bin"));
}

// The program's handler fails on the history entry of a stream that is not
// received: the entry is kept, the sender still gets its answer, and the
// blob still goes from the service instead of coming again.
TEST_F(Receive, AHandlerThatThrowsOnAFailureEntrySkipsNeitherTheAnswerNorTheRemoval) {
  int thrown = 0;
  rec_.set_hook([&](const EngineEvent& e) {
    if (!std::holds_alternative<events::History>(e)) return;
    ++thrown;
    throw std::runtime_error("the handler failed");
  });
  Bytes flipped = clip_stream("abcdef");
  flipped[flipped.size() - 32 - 2] ^= 0x01;  // a body byte
  Bytes noise(600, 0x11);
  noise[0] = 'B';
  struct Row {
    std::string why;
    Bytes stream;
    std::vector<bool> acks;  // the answers the sender gets
    std::string entry;
  } rows[] = {
      {"a wrong tag", flipped, {false}, "Rejected data from Brisvane Remote with a wrong signature."},
      {"not a transfer", noise, {}, kFailed + "Not a Brisvane connection"},
  };
  auto answers_sent = [&] {
    std::vector<bool> out;
    for (const Bytes& frame : client_.link()->queue->take_all()) {
      const Bytes plain = relay_unseal(*keys_, split_relay_frame(frame).value().sealed);
      std::size_t end = plain.size();
      while (end > 0 && plain[end - 1] == 0) --end;
      if (auto ack = deserialize_ack(std::string_view(reinterpret_cast<const char*>(plain.data()), end)))
        out.push_back(ack->ok);
    }
    return out;
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const std::string id = "failed" + std::to_string(n++);
    blobs[id].body = relay_seal(*keys_, row.stream);
    const int deleted = deletes();
    thrown = 0;
    EXPECT_NO_THROW(relay_handle_job(*engine_, client_, BlobJob{id, std::string(kPeer)}));
    EXPECT_EQ(thrown, 1);
    EXPECT_EQ(newest_text(), row.entry);
    EXPECT_EQ(answers_sent(), row.acks);
    EXPECT_EQ(deletes() - deleted, 1);
    time_.advance(std::chrono::milliseconds(2 * kMinute));  // past the one-entry-a-minute allowance
  }
  rec_.set_hook({});
}

// A received file is committed to relay-seen.json before the program's
// handlers run: a crash inside them (the store put back as it stood when
// FileReceived ran, and a new engine started on the same data folder) does
// not save the file a second time when the stream comes again; the sender
// is answered and the blob removed.
TEST_F(Receive, AFileIsCommittedBeforeTheProgramsHandlersRun) {
  const fs::path store = dir_.path() / std::string(kReplayFile);
  for (const bool blob : {false, true}) {
    SCOPED_TRACE(blob ? "blob" : "inline");
    const std::string stem = blob ? "report-blob" : "report-inline";
    Header h = clip_header("the report");
    h.type = "file";
    h.name = stem + ".txt";
    h.mime.reset();
    const Bytes s = stream(h, "the report");
    std::optional<std::string> at_handler;
    rec_.set_hook([&](const EngineEvent& e) {
      if (std::holds_alternative<events::FileReceived>(e)) at_handler = testing::read_bytes(store);
    });
    auto run = [&](Engine& engine) {
      if (blob) {
        blobs["stored"].body = relay_seal(*keys_, s);
        relay_handle_job(engine, client_, BlobJob{"stored", std::string(kPeer)});
      } else {
        relay_handle_job(engine, client_, InlineJob{peer_bytes(), s});
      }
    };
    run(*engine_);
    rec_.set_hook({});
    ASSERT_TRUE(at_handler.has_value());
    // Absent before the first commit.
    const ReplaySeen seen = parse_replay_seen(*at_handler).value_or(ReplaySeen{});
    EXPECT_TRUE(seen.contains(replay_key(h.iv))) << "relay-seen.json when FileReceived ran: " << *at_handler;
    EXPECT_EQ(acks(), 1);

    // The crash: the store as it stood then, and a new engine.
    testing::write_bytes(store, *at_handler);
    auto again = engine_new(dir_.path(), rec_.callback(), time_.mono.fn());
    const int deleted = deletes();
    run(*again);
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(downloads_.path())) {
      const std::string file = entry.path().filename().native();
      if (file.starts_with(stem)) copies.push_back(file);
    }
    EXPECT_EQ(copies, std::vector<std::string>{stem + ".txt"});
    EXPECT_EQ(acks(), 1) << "the sender is told again";
    EXPECT_EQ(deletes() - deleted, blob ? 1 : 0);
  }
}

TEST_F(Receive, RemoteSwitchedOffBeforeTheJobDropsIt) {
  ASSERT_TRUE(update_settings(*engine_, [](Settings& s) { s.use_remote = false; }));
  blobs["b"].body = relay_seal(*keys_, clip_stream("hi"));
  relay_handle_job(*engine_, client_, BlobJob{"b", std::string(kPeer)});
  run_inline(clip_stream("hi"));
  EXPECT_TRUE(downloads.empty());
  EXPECT_EQ(deletes(), 0);
  EXPECT_EQ(rec_.count<events::ClipReceived>(), 0);
  EXPECT_TRUE(history_snapshot(*engine_).empty());
}

TEST_F(Receive, FailuresFromOneSenderTakeOneEntryAMinuteWithACount) {
  ASSERT_TRUE(upsert_peer(*engine_, kPeer, "laptop", "linux"));
  const Bytes noise = [] {
    Bytes b(600, 0x11);
    b[0] = 'B';
    return b;
  }();
  for (int i = 0; i < 100; ++i) run_inline(noise);
  EXPECT_EQ(texts(), std::vector<std::string>{kFailed + "Not a Brisvane connection"});

  // Another device has an allowance of its own.
  const auto other = parse_uuid_bytes("11111111-2222-4333-8444-555555555555").value();
  run_inline(noise, other);
  run_inline(noise, other);
  EXPECT_EQ(texts().size(), 2u);

  time_.advance(std::chrono::milliseconds(kMinute - 1));
  run_inline(noise);
  EXPECT_EQ(texts().size(), 2u);
  time_.advance(std::chrono::milliseconds(1));
  run_inline(noise);
  ASSERT_EQ(texts().size(), 3u);
  EXPECT_EQ(newest_text(), kFailed + "Not a Brisvane connection (100 more)");
}

TEST_F(Receive, AFloodOfFailuresNeverPushesOutTheUsersHistory) {
  for (int i = 0; i < 150; ++i) history_add(*engine_, "info", "mine " + std::to_string(i));
  Bytes noise(600, 0x11);
  noise[0] = 'B';
  for (int i = 0; i < 3000; ++i) {
    DeviceIdBytes from{};
    random_fill(from);
    run_inline(noise, from);
    if (i % 10 == 0) time_.advance(std::chrono::milliseconds(kMinute));
  }
  const auto all = texts();
  int mine = 0, failures = 0;
  for (const auto& t : all) {
    mine += t.starts_with("mine ");
    failures += t.starts_with(kFailed);
  }
  EXPECT_EQ(mine, 150);
  EXPECT_EQ(failures, static_cast<int>(kSenderFailuresKept));
  // Restarted, the same holds for what the file kept.
  auto again = engine_new(dir_.path(), {}, time_.mono.fn());
  EXPECT_EQ(history_snapshot(*again).size(), all.size());
}

// "relay-in" and "relay-blob" as the engine runs them, fed through the
// client's hooks.
class Lanes : public Receive {
 protected:
  void SetUp() override {
    Receive::SetUp();
    lanes_ = std::make_shared<RelayClient>();
    lanes_->env = env();
    lanes_->env.http = [this](const HttpRequest& r) -> Result<HttpResponse> {
      if (r.method == "DELETE") {
        std::lock_guard lk(m_);
        lane_deletes_.push_back(r.url.substr(r.url.rfind('/') + 1));
      }
      HttpResponse removed;
      removed.status = 204;
      return removed;
    };
    lanes_->env.http_stream = [this](const HttpRequest& r) -> std::unique_ptr<HttpBodyStream> {
      std::lock_guard lk(m_);
      return std::make_unique<FakeDownload>(200, lane_blobs_.at(r.url.substr(r.url.rfind('/') + 1)), false);
    };
    lanes_->set_link(RelayLink{std::make_shared<OutQueue>(), "http://127.0.0.1:9", "tok", 4096, 1048576});
    ASSERT_TRUE(start_relay_workers(engine_, lanes_));
  }
  // The workers end once their lanes close; each holds a share of the
  // client until then, and may still be finishing a job (its acknowledgement,
  // its removal, its last events) that uses this fixture.
  void TearDown() override {
    rec_.set_hook({});
    if (!lanes_->job_queues) return;
    lanes_->job_queues->close();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (lanes_.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(lanes_.use_count(), 1) << "a worker did not end";
    // The count says nothing about what the workers wrote last; their last
    // writes to this fixture were under m_, which orders them before the
    // fixture goes away.
    std::lock_guard lk(m_);
  }

  void send_inline(const Bytes& stream) { lanes_->hooks.inline_transfer(peer_bytes(), stream); }
  void announce_blob(const std::string& id, const Bytes& stream) {
    {
      std::lock_guard lk(m_);
      lane_blobs_[id] = relay_seal(*keys_, stream);
    }
    lanes_->hooks.blob_stored(id, std::string(kPeer));
  }
  bool clip_arrives(const std::string& text) {
    return rec_.wait_for<events::ClipReceived>(
        [&](const events::ClipReceived& c) { return std::string(c.data.begin(), c.data.end()) == text; });
  }
  // The answers (ok or not) queued for the stream with `iv`; the queue is
  // emptied.
  std::vector<bool> acks_for(const std::string& iv) {
    std::vector<bool> out;
    for (const Bytes& frame : lanes_->link()->queue->take_all()) {
      const Bytes plain = relay_unseal(*keys_, split_relay_frame(frame).value().sealed);
      std::size_t end = plain.size();
      while (end > 0 && plain[end - 1] == 0) --end;
      const auto ack = deserialize_ack(std::string_view(reinterpret_cast<const char*>(plain.data()), end));
      if (ack && ack->iv == iv) out.push_back(ack->ok);
    }
    return out;
  }
  int deletes_of(const std::string& id) {
    std::lock_guard lk(m_);
    return static_cast<int>(std::count(lane_deletes_.begin(), lane_deletes_.end(), id));
  }

  std::shared_ptr<RelayClient> lanes_;
  std::mutex m_;
  std::map<std::string, Bytes> lane_blobs_;
  std::vector<std::string> lane_deletes_;  // the ids removed, in order
};

// A job that ends by an exception (here the program's handler failing on the
// progress of a file still being written, before anything is delivered)
// ends that job only: its lane receives the next frame, the other lane goes
// on, nothing of the file is kept, and the stream that failed is received
// when it comes again.
TEST_F(Lanes, AJobEndedByAnExceptionLeavesBothLanesReceiving) {
  for (const bool blob_fails : {false, true}) {
    SCOPED_TRACE(blob_fails ? "blob lane" : "inline lane");
    const std::string tag = blob_fails ? "blob-" : "inline-";
    const std::string name = tag + "first.txt";
    std::atomic<bool> armed{true};
    rec_.set_hook([&](const EngineEvent& e) {
      const auto* p = std::get_if<events::Progress>(&e);
      if (p && !p->finished && p->label.find(name) != std::string::npos && armed.exchange(false))
        throw std::runtime_error("the handler failed");
    });
    const Bytes failing = file_stream(name, "the first file");
    if (blob_fails) {
      announce_blob(tag + "1", failing);
      announce_blob(tag + "2", clip_stream(tag + "second"));
      send_inline(clip_stream(tag + "other"));
    } else {
      send_inline(failing);
      send_inline(clip_stream(tag + "second"));
      announce_blob(tag + "other", clip_stream(tag + "other"));
    }
    ASSERT_TRUE(clip_arrives(tag + "second"));
    ASSERT_TRUE(clip_arrives(tag + "other"));
    EXPECT_FALSE(armed.load());
    EXPECT_FALSE(fs::exists(downloads_.path() / name));
    // The failed one again: its IV was given back, and a blob left on the
    // service may be announced again.
    if (blob_fails)
      announce_blob(tag + "1", failing);
    else
      send_inline(failing);
    EXPECT_TRUE(rec_.wait_for<events::FileReceived>(
        [&](const events::FileReceived& f) { return f.path == (downloads_.path() / name).native(); }));
  }
}

// Once the file is in its place or the clip handed to the program, the
// stream is delivered, whatever the program's handlers do afterwards: one
// that throws every time is logged, the sender gets one acknowledgement that
// it arrived, the blob is removed once, and the blob announced again brings
// no second copy.
TEST_F(Lanes, AStreamIsDeliveredOnceWhateverAHandlerThrowsAfterwards) {
  struct Row {
    std::string why;
    bool file;
    // Picks the events of the row's stream that the handler fails on.
    std::function<bool(const EngineEvent&, const std::string& content)> throws_on;
  };
  const Row rows[] = {
      {"file, History", true,
       [](const EngineEvent& e, const std::string&) {
         const auto* h = std::get_if<events::History>(&e);
         return h && h->entry.kind == "received";
       }},
      {"file, FileReceived", true,
       [](const EngineEvent& e, const std::string&) {
         return std::holds_alternative<events::FileReceived>(e);
       }},
      {"file, the final Progress", true,
       [](const EngineEvent& e, const std::string&) {
         const auto* p = std::get_if<events::Progress>(&e);
         return p && p->finished;
       }},
      {"file, Transfer", true,
       [](const EngineEvent& e, const std::string& content) {
         const auto* t = std::get_if<events::Transfer>(&e);
         return t && t->bytes == content.size();
       }},
      {"clip, ClipReceived", false,
       [](const EngineEvent& e, const std::string& content) {
         const auto* c = std::get_if<events::ClipReceived>(&e);
         return c && std::string(c->data.begin(), c->data.end()) == content;
       }},
      {"clip, Transfer", false,
       [](const EngineEvent& e, const std::string& content) {
         const auto* t = std::get_if<events::Transfer>(&e);
         return t && t->bytes == content.size();
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const std::string id = "row" + std::to_string(n);
    const std::string stem = "report-" + std::to_string(n);
    // Longer than the markers below, whose Transfer events are not failed.
    const std::string content = "the content of row " + std::to_string(n);
    ++n;
    std::atomic<int> clips_handed{0};
    rec_.set_hook([&](const EngineEvent& e) {
      const auto* c = std::get_if<events::ClipReceived>(&e);
      if (c && std::string(c->data.begin(), c->data.end()) == content) ++clips_handed;
      if (row.throws_on(e, content)) throw std::runtime_error("the handler failed");
    });
    Header h = clip_header(content);
    if (row.file) {
      h.type = "file";
      h.name = stem + ".txt";
      h.mime.reset();
    }
    const Bytes s = stream(h, content);
    // Each marker is fetched after the job before it has ended.
    announce_blob(id, s);
    announce_blob(id + "-marker1", clip_stream("m1"));
    ASSERT_TRUE(clip_arrives("m1"));
    announce_blob(id, s);
    announce_blob(id + "-marker2", clip_stream("m2"));
    ASSERT_TRUE(clip_arrives("m2"));
    rec_.set_hook({});
    rec_.clear();

    if (row.file) {
      std::vector<std::string> copies;
      for (const auto& entry : fs::directory_iterator(downloads_.path())) {
        const std::string file = entry.path().filename().native();
        if (file.starts_with(stem)) copies.push_back(file);
      }
      EXPECT_EQ(copies, std::vector<std::string>{stem + ".txt"});
    } else {
      EXPECT_EQ(clips_handed.load(), 1);
    }
    EXPECT_EQ(acks_for(h.iv), std::vector<bool>{true});
    EXPECT_EQ(deletes_of(id), 1);
    EXPECT_TRUE(engine_->replay.lock()->seen.contains(replay_key(h.iv))) << "the IV is kept";
  }
}

}  // namespace
}  // namespace brisvane::relay_test
