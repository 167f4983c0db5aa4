// Clips and files through the stand-in relay between engine hosts: inline
// and as stored blobs around the inline limit, acknowledgements, a blob that
// waits for its recipient, the service's error notices, frame faults, blob
// upload and download faults, and a blob announced again after a failed
// delete. Nothing may ever be delivered twice.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/random.hpp"
#include "proto/transfer.hpp"
#include "relay_fixture.hpp"
#include "support/engine_host/base64.hpp"

namespace brisvane::relay_net {
namespace {

// A small inline limit keeps the streams small.
constexpr std::uint64_t kInlineMax = 4096;

class RelayTransfers : public RelayFixture {
 protected:
  void start_pair() {
    start_relay();
    relay_cmd(Json{{"cmd", "limits"}, {"inlineMax", kInlineMax}});
    start_engine(0);
    start_engine(1);
    expect_paired(0, 1);
  }

  // The clip length whose whole stream from engine `n` is `stream` bytes
  // (the header's width depends on the size's digits).
  std::size_t clip_size_for_stream(std::size_t n, std::uint64_t stream) {
    Header h;
    h.type = "clip";
    h.from = engines_[n].id;
    h.from_name = engines_[n].name;
    h.ts = 1000000000000;  // 13 digits, as now
    h.iv = std::string(32, '0');
    h.mime = "text/plain";
    for (std::uint64_t size = stream - 1000; size < stream; ++size) {
      h.size = size;
      if (serialize_header(h).size() + size + 40 == stream) return size;
    }
    ADD_FAILURE() << "no clip size gives a stream of " << stream;
    return 0;
  }

  // Waits as long as a send may (an unanswered one waits out the
  // acknowledgement time).
  Json send_clip(std::size_t from, std::size_t to, const std::string& data) {
    auto a = engines_[from].client->command(Json{{"cmd", "send_clip"},
                                                 {"mime", "text/plain"},
                                                 {"data_base64", engine_host::base64_encode(std::string_view(data))},
                                                 {"ids", Json::array({Json(engines_[to].id)})}},
                                            60s);
    EXPECT_TRUE(a.has_value()) << "no answer to send_clip";
    return a ? *a : Json::object();
  }

  // How many ClipReceived events with these bytes engine `n` reports, all
  // kept events and those within `wait` counted (the sender's call returns
  // only after delivery, so a short wait catches a second copy).
  int clips_received(std::size_t n, const std::string& data, std::chrono::milliseconds wait) {
    const std::string digest = hex_lower(sha256(as_bytes(data)));
    int count = 0;
    for (const Json& ev : engines_[n].client->drain_events(wait))
      if (ev.value("event", "") == "ClipReceived" && ev.value("sha256", "") == digest) ++count;
    return count;
  }

  std::optional<Json> blob_event(std::string_view name, std::chrono::milliseconds timeout = 20s) {
    return relay_event([name](const Json& e) { return e.value("event", "") == name; }, timeout);
  }

  std::filesystem::path write_file(std::size_t n, const std::string& name, std::size_t size) {
    const auto path = engines_[n].dir->path() / name;
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  Json send_file(std::size_t from, std::size_t to, const std::filesystem::path& path) {
    auto a = engines_[from].client->command(
        Json{{"cmd", "send_files"}, {"paths", Json::array({Json(path.string())})}, {"id", engines_[to].id}}, 60s);
    EXPECT_TRUE(a.has_value());
    return a ? *a : Json::object();
  }

  std::optional<Json> file_received(std::size_t n, std::chrono::milliseconds timeout) {
    return engines_[n].client->wait_event([](const Json& e) { return e.value("event", "") == "FileReceived"; },
                                          timeout);
  }

  static bool has(const std::vector<std::string>& h, const std::string& text) {
    return std::find(h.begin(), h.end(), text) != h.end();
  }
};

std::string text_of(std::size_t size) {
  std::string s(size, 'x');
  const auto r = random_bytes16();
  for (std::size_t i = 0; i < size && i < 16; ++i) s[i] = static_cast<char>('a' + r[i] % 26);
  return s;
}

TEST_F(RelayTransfers, ClipsAtTheInlineLimitGoInlineAndOneByteMoreGoesAsABlob) {
  start_pair();
  struct Case {
    std::uint64_t stream;
    bool inline_frame;
  };
  for (const Case c : {Case{kInlineMax, true}, Case{kInlineMax + 1, false}}) {
    SCOPED_TRACE(c.stream);
    const std::string data = text_of(clip_size_for_stream(0, c.stream));
    const Json answer = send_clip(0, 1, data);
    EXPECT_EQ(answer.value("count", -1), 1) << answer.dump() << " " << ::testing::PrintToString(history(0));
    EXPECT_EQ(clips_received(1, data, 1500ms), 1);
    if (c.inline_frame) {
      // The transfer frame (16 id bytes, 16 seal IV bytes, the padded stream).
      auto frame = relay_event(
          [&](const Json& e) {
            return e.value("event", "") == "frame" && e.value("to", "") == engines_[1].id &&
                   e.value("length", 0) == static_cast<int>(32 + kInlineMax);
          },
          5s);
      EXPECT_TRUE(frame.has_value());
    } else {
      auto post = blob_event("blob_post");
      ASSERT_TRUE(post.has_value());
      EXPECT_EQ(post->value("status", 0), 200);
      auto del = blob_event("blob_delete");
      ASSERT_TRUE(del.has_value());
      EXPECT_EQ(del->value("status", 0), 204);
    }
  }
}

TEST_F(RelayTransfers, FilesInlineAndAsBlobsArriveOnceAndTheSenderHearsOfIt) {
  start_pair();
  for (std::size_t size : {std::size_t{100}, std::size_t{200000}}) {
    SCOPED_TRACE(size);
    const auto path = write_file(0, "f" + std::to_string(size) + ".bin", size);
    const Json report = send_file(0, 1, path);
    EXPECT_EQ(report.value("sent_count", 0), 1) << report.dump();
    auto got = file_received(1, 20s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::filesystem::file_size(got->value("path", "")), size);
    // The recipient confirmed: the history says it was sent, not waiting.
    auto h = history(0);
    EXPECT_TRUE(std::any_of(h.begin(), h.end(), [&](const std::string& t) {
      return t.starts_with("Sent f" + std::to_string(size) + ".bin") && t.ends_with("to " + engines_[1].name);
    })) << ::testing::PrintToString(h);
    EXPECT_FALSE(file_received(1, 1s).has_value());
  }
}

TEST_F(RelayTransfers, ABlobSentWhileTheRecipientIsAwayArrivesWhenItComesBack) {
  start_pair();
  stop_engine(1);
  ASSERT_TRUE(eventually([&] { return !sees_online(0, 1); }, 15s));
  const auto path = write_file(0, "later.bin", 50000);
  const Json report = send_file(0, 1, path);
  EXPECT_EQ(report.value("sent_count", 0), 1) << report.dump();
  auto h = history(0);
  EXPECT_TRUE(std::any_of(h.begin(), h.end(), [&](const std::string& t) {
    return t.find("is waiting for " + engines_[1].name + " on Brisvane Remote") != std::string::npos;
  })) << ::testing::PrintToString(h);

  start_engine(1);
  auto got = file_received(1, 20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::filesystem::file_size(got->value("path", "")), 50000u);
  auto del = blob_event("blob_delete");
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(del->value("status", 0), 204);
  EXPECT_FALSE(file_received(1, 1s).has_value());
}

TEST_F(RelayTransfers, TheServicesErrorNoticesGiveTheirOutcomes) {
  start_pair();
  struct Case {
    const char* code;
    std::optional<std::string> error;  // none: goes on as a blob and arrives
  };
  const Case cases[] = {
      {"offline", std::nullopt},
      {"too_large", "it is too large for Brisvane Remote"},
      {"quota", "the monthly Brisvane Remote data limit is used up"},
      {"whatever", "Brisvane Remote refused it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    relay_cmd(Json{{"cmd", "rule"},
                   {"match", {{"to", engines_[1].id}, {"min_length", 600}}},
                   {"action", "drop_notify"},
                   {"code", c.code}});
    const std::string data = text_of(1000);
    const Json answer = send_clip(0, 1, data);
    if (c.error) {
      EXPECT_EQ(answer.value("count", -1), 0);
      EXPECT_TRUE(has(history(0), "Clipboard to " + engines_[1].name + " failed: " + *c.error))
          << ::testing::PrintToString(history(0));
      EXPECT_EQ(clips_received(1, data, 1s), 0);
    } else {
      EXPECT_EQ(answer.value("count", -1), 1);
      EXPECT_EQ(clips_received(1, data, 1500ms), 1);
      EXPECT_TRUE(blob_event("blob_post").has_value());
    }
  }
}

TEST_F(RelayTransfers, DuplicatedDelayedReorderedOrCorruptedFramesNeverDeliverTwice) {
  start_pair();
  // Duplicated: delivered once, the copy leaves no trace.
  relay_cmd(Json{{"cmd", "rule"}, {"match", {{"to", engines_[1].id}, {"min_length", 600}}}, {"action", "duplicate"}});
  std::string data = text_of(1000);
  EXPECT_EQ(send_clip(0, 1, data).value("count", -1), 1);
  EXPECT_EQ(clips_received(1, data, 1500ms), 1);

  // Delayed below the wait: still confirmed.
  relay_cmd(Json{{"cmd", "rule"},
                 {"match", {{"to", engines_[1].id}, {"min_length", 600}}},
                 {"action", "delay"},
                 {"ms", 300}});
  data = text_of(1000);
  EXPECT_EQ(send_clip(0, 1, data).value("count", -1), 1);
  EXPECT_EQ(clips_received(1, data, 1500ms), 1);

  // Corrupted in the stream's tag: rejected on both sides, nothing kept.
  relay_cmd(Json{{"cmd", "rule"},
                 {"match", {{"to", engines_[1].id}, {"min_length", 600}}},
                 {"action", "corrupt"},
                 {"offset", 32 + 1100}});
  data = text_of(1000);
  EXPECT_EQ(send_clip(0, 1, data).value("count", -1), 0);
  EXPECT_EQ(clips_received(1, data, 1s), 0);
  EXPECT_TRUE(has(history(0), "Clipboard to " + engines_[1].name + " failed: " + engines_[1].name +
                                  " rejected the transfer (different sync key or clock?)"))
      << ::testing::PrintToString(history(0));
  EXPECT_TRUE(has(history(1), "Rejected data from Brisvane Remote with a wrong signature."));

  // Dropped: the sender's wait ends without a confirmation.
  relay_cmd(Json{{"cmd", "rule"}, {"match", {{"to", engines_[1].id}, {"min_length", 600}}}, {"action", "drop"}});
  data = text_of(1000);
  EXPECT_EQ(send_clip(0, 1, data).value("count", -1), 0);
  EXPECT_TRUE(has(history(0), "Clipboard to " + engines_[1].name + " failed: " + engines_[1].name + " did not confirm"));

  // Two frames delivered, then both delivered again in reverse order: each
  // clip arrives once.
  relay_cmd(cmd("clear_rules"));
  std::vector<int> indices;
  const std::string first = text_of(900), second = text_of(950);
  for (const std::string* d : {&first, &second}) {
    EXPECT_EQ(send_clip(0, 1, *d).value("count", -1), 1);
    auto frame = relay_event(
        [&](const Json& e) {
          return e.value("event", "") == "frame" && e.value("to", "") == engines_[1].id &&
                 e.value("length", 0) > 600 && e.contains("index");
        },
        5s);
    ASSERT_TRUE(frame.has_value());
    indices.push_back(frame->value("index", -1));
  }
  for (auto it = indices.rbegin(); it != indices.rend(); ++it) relay_cmd(Json{{"cmd", "replay"}, {"index", *it}});
  const auto events = engines_[1].client->drain_events(1500ms);
  for (const std::string* d : {&first, &second}) {
    const std::string digest = hex_lower(sha256(as_bytes(*d)));
    EXPECT_EQ(std::ranges::count_if(events, [&](const Json& ev) { return ev.value("sha256", "") == digest; }), 1);
  }
}

TEST_F(RelayTransfers, TheSessionEndingWhileAnInlineSendWaitsEndsTheWaitAtOnce) {
  start_pair();
  relay_cmd(Json{{"cmd", "rule"}, {"match", {{"to", engines_[1].id}, {"min_length", 600}}}, {"action", "hold"}});
  const std::string data = text_of(1000);
  Json answer;
  std::chrono::steady_clock::duration took{};
  std::thread sender([&] {
    const auto t0 = std::chrono::steady_clock::now();
    answer = send_clip(0, 1, data);
    took = std::chrono::steady_clock::now() - t0;
  });
  const bool held = relay_event([](const Json& e) { return e.value("action", "") == "held"; }, 10s).has_value();
  relay_cmd(Json{{"cmd", "close"}, {"device", engines_[0].id}, {"abort", true}});
  sender.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(answer.value("count", -1), 0);
  // Well before the 10-second acknowledgement wait of the scaled rules.
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(has(history(0), "Clipboard to " + engines_[1].name + " failed: Lost the connection to Brisvane Remote"))
      << ::testing::PrintToString(history(0));
}

TEST_F(RelayTransfers, AFailedDeleteThenARestartAndAReannouncementDeliversNothingTwice) {
  start_pair();
  relay_cmd(Json{{"cmd", "blob_fault"}, {"op", "delete"}, {"status", 500}, {"count", 5}});
  const auto path = write_file(0, "once.bin", 30000);
  EXPECT_EQ(send_file(0, 1, path).value("sent_count", 0), 1);
  ASSERT_TRUE(file_received(1, 20s).has_value());
  auto del = blob_event("blob_delete");
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(del->value("status", 0), 500);

  stop_engine(1);
  start_engine(1);  // the service announces the blob again on login
  del = blob_event("blob_delete");
  ASSERT_TRUE(del.has_value());
  const std::string id = del->value("id", "");
  // A notice for a blob whose job is still finishing (its removal just
  // answered) merges into that job; announce until a job of its own runs.
  bool deleted_again = false;
  for (int i = 0; i < 10 && !deleted_again; ++i) {
    relay_cmd(Json{{"cmd", "announce"}, {"id", id}});
    deleted_again = blob_event("blob_delete", 2s).has_value();
  }
  EXPECT_TRUE(deleted_again);
  EXPECT_FALSE(file_received(1, 1500ms).has_value());
}

TEST_F(RelayTransfers, UploadAndDownloadAnswersOtherThanStoredOrOkAreNotTakenAsSuccess) {
  start_pair();
  const std::string big = text_of(6000);  // over the inline limit: a blob

  // A redirect on upload stored nothing, like the refusals.
  const std::pair<int, std::string> uploads[] = {
      {302, "Brisvane Remote answered 302"},
      {413, "it is too large for Brisvane Remote"},
      {429, "Brisvane Remote's data or waiting-file limit is reached"},
      {500, "Brisvane Remote answered 500"},
  };
  for (const auto& [status, text] : uploads) {
    SCOPED_TRACE(status);
    relay_cmd(Json{{"cmd", "blob_fault"}, {"op", "post"}, {"status", status}});
    EXPECT_EQ(send_clip(0, 1, big).value("count", -1), 0);
    EXPECT_TRUE(has(history(0), "Clipboard to " + engines_[1].name + " failed: " + text))
        << ::testing::PrintToString(history(0));
  }

  // 204 on download and a redirect with a body: the job is dropped, the blob
  // kept; a download cut short is an error and the blob is kept too.
  for (const Json& fault : {Json{{"cmd", "blob_fault"}, {"op", "get"}, {"status", 204}},
                            Json{{"cmd", "blob_fault"}, {"op", "get"}, {"status", 302}, {"body", true}},
                            Json{{"cmd", "blob_fault"}, {"op", "get"}, {"cut", 3000}}}) {
    SCOPED_TRACE(fault.dump());
    relay_cmd(fault);
    const std::string data = text_of(6000);
    (void)send_clip(0, 1, data);
    EXPECT_EQ(clips_received(1, data, 1500ms), 0);
    const Json state = relay_cmd(cmd("state"));
    EXPECT_FALSE(state["blobs"].back().value("deleted", true));
  }
  // Only the cut download left a trace.
  EXPECT_EQ(std::ranges::count_if(history(1), [](const std::string& t) {
              return t.starts_with("Incoming Brisvane Remote transfer failed: ");
            }),
            1)
      << ::testing::PrintToString(history(1));

  // 204 on upload is a stored blob.
  relay_cmd(Json{{"cmd", "blob_fault"}, {"op", "post"}, {"status", 204}, {"store", true}});
  const std::string data = text_of(6000);
  EXPECT_EQ(send_clip(0, 1, data).value("count", -1), 1);
  EXPECT_EQ(clips_received(1, data, 1500ms), 1);
}

TEST_F(RelayTransfers, APeerWhoseStoredAddressDoesNotAnswerIsReachedThroughTheRelay) {
  start_relay();
  // Engine 1's id is fixed in advance so that engine 0 can store it with an
  // address on the bed's network where no host answers.
  const std::string id1 = "5e1a7b00-0000-4000-8000-0000000000a1";
  for (std::size_t n : {0u, 1u}) {
    engines_.resize(2);
    engines_[n].dir = std::make_unique<testing::TempDir>();
    const auto data = engines_[n].dir->path() / "data";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(engines_[n].dir->path() / "downloads");
    Settings settings = default_settings();
    settings.device_name = "Relay" + std::to_string(n);
    settings.sync_key = std::string(kLongKey);
    settings.download_folder = (engines_[n].dir->path() / "downloads").string();
    if (n == 1) settings.device_id = id1;
    if (n == 0) settings.peers.push_back(Peer{id1, "Relay1", "linux", "10.77.0.99", 48111});
    testing::write_bytes(data / "settings.json", serialize_settings(settings));
  }
  // Nobody has that address, and its neighbour entry is fixed, so a connect
  // there is silently dropped and runs to its time-out: without it, an
  // address lookup started earlier (a hello to the stored address) could
  // fail first and end the attempt at any moment.
  auto pinned = testbed::run_command({"ip", "-n", bed_->ns_name(1), "neigh", "replace", "10.77.0.99", "lladdr",
                                      "02:00:00:00:00:99", "dev", "eth0", "nud", "permanent"});
  ASSERT_TRUE(pinned.has_value() && *pinned == 0);
  start_engine(0);
  start_engine(1);
  ASSERT_EQ(engines_[1].id, id1);
  expect_paired(0, 1);

  const std::string data = text_of(700);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(send_clip(0, 1, data).value("count", -1), 1) << ::testing::PrintToString(history(0));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(clips_received(1, data, 1s), 1);
  // The direct attempt waited out its connect time-out first.
  EXPECT_GE(took, 1900ms);
  auto transfer = engines_[0].client->wait_event(
      [](const Json& e) { return e.value("event", "") == "Transfer" && e.value("direction", "") == "send"; }, 5s);
  ASSERT_TRUE(transfer.has_value());
  EXPECT_EQ(transfer->value("route", ""), "remote");
  EXPECT_TRUE(transfer->value("ok", false));
}

}  // namespace
}  // namespace brisvane::relay_net
