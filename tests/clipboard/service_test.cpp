// The watcher's change steps, the automatic sends, sending now, and received
// and held clips, against the fake clipboard, a fake clock and a recording
// stand-in for the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard_service.hpp"
#include "fake_clipboard.hpp"
#include "images.hpp"

namespace brisvane {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::FakeClipboard;
using testing::text_of;

// One call to the engine's send hook: the MIME type, the payload turned into a string, and the
// target ids. The defaulted equality lets tests compare whole lists and count exact matches with
// ranges::count.
struct SentClip {
  std::string mime;
  std::string data;
  std::vector<std::string> ids;
  bool operator==(const SentClip&) const = default;
};

// The engine and the desktop as the clipboard sees them, recording calls.
struct Recorder {
  // Guards every field below except `paused`. It is mutable so that the const sends() can lock it.
  // `cv` wakes both a gated send and the test threads that wait for sends.
  mutable std::mutex m;
  std::condition_variable cv;
  ClipboardSettings settings;
  // Atomic because the `paused` hook reads it without taking `m`.
  std::atomic<bool> paused{false};
  bool key = true;
  std::vector<std::string> online = {"dev-a"};
  std::map<std::string, std::string> names = {{"dev-a", "Laptop"}, {"dev-b", "Phone"}};
  std::vector<SentClip> sent;
  std::vector<std::pair<std::string, std::string>> history;  // kind, text
  std::vector<std::string> events;  // "held:{from}", "tray", "usage:{code}/{component}"
  // Every send call returns this value. The default of 1 stands for one device reached.
  std::expected<std::size_t, std::string> send_result = 1;
  // Blocks the send of `gate_data` to `gate_id` until `open_gate`.
  std::string gate_data;
  std::string gate_id;
  // True means no gate. A gate closes only when a test sets `gate_data`, `gate_id` and this field
  // together under `m`.
  bool gate_open = true;

  // The hooks capture `this`, so the recorder must outlive any send still running. The fixture
  // destructor waits for that. Every hook except `paused` locks `m`, because the service may call
  // hooks from its own threads while the test reads the same fields.
  ClipboardHooks hooks() {
    ClipboardHooks h;
    h.settings = [this] {
      std::lock_guard lk(m);
      return settings;
    };
    h.has_sync_key = [this] {
      std::lock_guard lk(m);
      return key;
    };
    h.online_peer_ids = [this] {
      std::lock_guard lk(m);
      return online;
    };
    h.peer_name = [this](const std::string& id) -> std::optional<std::string> {
      std::lock_guard lk(m);
      auto it = names.find(id);
      if (it == names.end()) return std::nullopt;
      return it->second;
    };
    h.send = [this](std::string_view mime, ByteSpan data, const std::vector<std::string>& ids) {
      std::unique_lock lk(m);
      std::string text(data.begin(), data.end());
      // A send blocks only while the gate is closed, the text equals `gate_data`, and the ids are
      // exactly {gate_id}. With the gate set to "A" for "slow", sending "A" to {"fast"} passes,
      // and so does "C" to {"slow"}.
      cv.wait(lk, [&] {
        return gate_open || text != gate_data || ids != std::vector<std::string>{gate_id};
      });
      // Records the send, then wakes wait_sends/wait_sent and any other blocked send.
      sent.push_back({std::string(mime), text, ids});
      cv.notify_all();
      return send_result;
    };
    h.history_add = [this](std::string_view kind, std::string_view text) {
      std::lock_guard lk(m);
      history.emplace_back(kind, text);
    };
    h.paused = [this] { return paused.load(); };
    return h;
  }

  // Returns a copy taken under the lock, so callers can iterate while sends keep arriving.
  std::vector<SentClip> sends() const {
    std::lock_guard lk(m);
    return sent;
  }
  // True once at least `n` sends are recorded. False if 20 seconds pass first.
  bool wait_sends(std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 20s, [&] { return sent.size() >= n; });
  }
  // Waits for a send that matches on mime, data and ids all at once.
  bool wait_sent(const SentClip& clip) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 20s, [&] { return std::ranges::count(sent, clip) > 0; });
  }
  // Wakes the blocked send so it can record itself and return.
  void open_gate() {
    std::lock_guard lk(m);
    gate_open = true;
    cv.notify_all();
  }
};

struct ServiceFixture : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  Recorder rec;
  // Declared after `clock`, `clipboard` and `rec` so they exist when the service is created. The
  // last argument receives a duration and advances the fake clock by it instead of waiting, so
  // waits inside the service take no real time.
  std::shared_ptr<ClipboardService> service =
      ClipboardService::create(clipboard, rec.hooks(), clock.fn(),
                               [this](std::chrono::milliseconds d) { clock.advance(d); });

  ~ServiceFixture() override {
    // Even after a failed check, no send may outlive the recorder.
    rec.open_gate();
    EXPECT_TRUE(service->wait_sends_idle(20s));
  }

  // A user's copy, then the watcher's steps for it; waits for the sends.
  void copy(std::string_view text) {
    clipboard->set_text(text);
    service->handle_change();
    // An ASSERT here returns only from copy(). The test continues after a failure.
    ASSERT_TRUE(service->wait_sends_idle(20s));
  }
  std::vector<std::string> sent_texts() {
    std::vector<std::string> out;
    // Texts come back in the order the sends were recorded.
    for (const auto& s : rec.sends()) out.push_back(s.data);
    return out;
  }
};

// --- The change steps -----------------------------------------------------------------

TEST_F(ServiceFixture, NothingIsReadUnlessSendingIsOnAKeyIsSetAndADeviceIsOnline) {
  struct Case {
    const char* name;
    std::function<void(Recorder&)> change;
  };
  const std::vector<Case> cases = {
      {"no device online", [](Recorder& r) { r.online.clear(); }},
      {"automatic sending off", [](Recorder& r) { r.settings.auto_send = false; }},
      {"paused", [](Recorder& r) { r.paused = true; }},
      {"no sync key", [](Recorder& r) { r.key = false; }},
  };
  // Each case gets its own clipboard and recorder, so one case's change cannot carry into the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto local_clipboard = std::make_shared<FakeClipboard>();
    Recorder r;
    c.change(r);
    auto local = ClipboardService::create(local_clipboard, r.hooks(), clock.fn());
    local_clipboard->set_text("copied");
    local->handle_change();
    // Zero calls to the targets hook shows the clipboard was not even asked what it holds.
    EXPECT_EQ(local_clipboard->targets_calls(), 0);
    EXPECT_TRUE(r.sends().empty());
  }
}

TEST_F(ServiceFixture, SendsNewContentToTheDevicesOnline) {
  rec.online = {"dev-a", "dev-b"};
  copy("hello");
  ASSERT_TRUE(rec.wait_sends(2));
  auto sends = rec.sends();
  // Sends to different devices can finish in either order, so the list is sorted by ids before
  // comparing.
  std::sort(sends.begin(), sends.end(), [](auto& a, auto& b) { return a.ids < b.ids; });
  EXPECT_EQ(sends, (std::vector<SentClip>{{"text/plain", "hello", {"dev-a"}},
                                          {"text/plain", "hello", {"dev-b"}}}));
  EXPECT_TRUE(rec.history.empty()) << "automatic sends add no history of their own";
}

// Only the last content is compared. A then A sends once. B is new. The second A differs from B,
// so it is sent again, giving A, B, A.
TEST_F(ServiceFixture, TheSameContentTwiceIsSentOnceButABAIsSentThrice) {
  copy("A");
  copy("A");
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"A"}));
  copy("B");
  copy("A");
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"A", "B", "A"}));
}

TEST_F(ServiceFixture, ChangesWithinTheEchoWindowOfOurOwnWriteAreNotRead) {
  ASSERT_TRUE(service->write("text/plain", bytes_of("received")));
  // 799 ms after our own write, the change is dropped without reading. At 800 ms it is read and
  // sent.
  clock.advance(799ms);
  copy("typed within the window");
  EXPECT_EQ(clipboard->targets_calls(), 0);
  EXPECT_TRUE(rec.sends().empty());

  clock.advance(1ms);
  copy("typed after the window");
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"typed after the window"}));
}

TEST_F(ServiceFixture, OurOwnWriteIsNotSentBackAfterTheWindowEither) {
  ASSERT_TRUE(service->write("text/plain", bytes_of("line1\r\nline2")));
  clock.advance(5s);
  service->handle_change();  // the owner change of our own write, seen late
  ASSERT_TRUE(service->wait_sends_idle(20s));
  // One targets call shows the change was read after the window. No send follows, because the
  // content matches what was written.
  EXPECT_EQ(clipboard->targets_calls(), 1);
  EXPECT_TRUE(rec.sends().empty());
}

TEST_F(ServiceFixture, ImagesAreSentOnlyWithImageSync) {
  const Image image = testing::pattern_image(3, 3);
  clipboard->set({{"image/png", testing::png_of(image)}});
  rec.settings.sync_images = false;
  service->handle_change();
  ASSERT_TRUE(service->wait_sends_idle(20s));
  EXPECT_TRUE(rec.sends().empty());
  // With image sync off, a clipboard that holds only a PNG gives nothing to send, both
  // automatically and on request.
  EXPECT_EQ(service->send_clipboard_now({"dev-a"}), std::unexpected(std::string(kNothingToSend)));

  // The same content is sent once the setting is on, so the earlier skip did not count it as
  // already sent.
  rec.settings.sync_images = true;
  service->handle_change();
  ASSERT_TRUE(service->wait_sends_idle(20s));
  ASSERT_EQ(rec.sends().size(), 1u);
  EXPECT_EQ(rec.sends()[0].mime, "image/png");
}

TEST_F(ServiceFixture, ImagesTooLargeToReceiveAreRefusedWhereTheyAreCopied) {
  const std::vector<std::pair<const char*, Bytes>> images = {
      {"one pixel over the cap", testing::declared_size_png(4051, 8283, 80000)},
      {"taller than an encoder writes", testing::data_png("encoder_refuses_over_1000000_rows.png")},
  };
  for (const auto& [name, png] : images) {
    SCOPED_TRACE(name);
    auto local_clipboard = std::make_shared<FakeClipboard>();
    Recorder r;
    // Four ids are online, but the expected entry counts three. Only the ids that have a name are
    // counted.
    r.online = {"dev-a", "dev-b", "dev-c", "no-longer-paired"};
    r.names["dev-c"] = "Desktop";
    auto local = ClipboardService::create(local_clipboard, r.hooks(), clock.fn());
    local_clipboard->set({{"image/png", png}});

    // Copied while automatic sending is on: one entry for the copy, however
    // many devices it did not reach.
    local->handle_change();
    ASSERT_TRUE(local->wait_sends_idle(20s));
    EXPECT_TRUE(r.sends().empty());
    EXPECT_EQ(r.history, (std::vector<std::pair<std::string, std::string>>{
                             {"error", "Clipboard not sent to 3 devices: the image is too large"}}));

    // Sent on request: the answer says why, and the caller shows it.
    r.history.clear();
    // On request the refusal comes back as the answer and adds no history entry.
    EXPECT_EQ(local->send_clipboard_now({"dev-a"}), std::unexpected(std::string(kImageTooLarge)));
    EXPECT_TRUE(r.sends().empty());
    EXPECT_TRUE(r.history.empty());
  }
}

TEST_F(ServiceFixture, AnImageRefusedOnceIsNotRecordedAgainWhenOfferedAgain) {
  const Bytes over_cap = testing::declared_size_png(4051, 8283, 80000);
  // The same shape, another file: another image.
  const Bytes other_over_cap = testing::declared_size_png(4051, 8283, 80001);
  rec.online = {"dev-a", "dev-b"};
  const auto offer = [&](const Bytes& png) {
    clipboard->set({{"image/png", png}});
    service->handle_change();
    ASSERT_TRUE(service->wait_sends_idle(20s));
  };
  const std::pair<std::string, std::string> two = {
      "error", "Clipboard not sent to 2 devices: the image is too large"};

  // The refusal is remembered by content: offering the same bytes again adds no entry, but bytes
  // differing only in the last argument do.
  offer(over_cap);
  offer(over_cap);  // copied again, or taken over by a clipboard manager
  EXPECT_EQ(rec.history, (std::vector{two}));

  // Content that was sent in between does not make it new either.
  copy("a text");
  offer(over_cap);
  EXPECT_EQ(rec.history, (std::vector{two}));

  offer(other_over_cap);
  EXPECT_EQ(rec.history, (std::vector{two, two}));

  // With one device online, the entry names it, as for a failed send.
  rec.online = {"dev-b"};
  // With one device, the entry uses the name that peer_name gives for "dev-b".
  offer(over_cap);
  EXPECT_EQ(rec.history,
            (std::vector{two, two, std::pair<std::string, std::string>{
                                       "error", "Clipboard to Phone failed: the image is too large"}}));
  // "a text" was sent once to each of the two devices online.
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"a text", "a text"}));
}

TEST_F(ServiceFixture, TheWatcherThreadHandlesOwnerChangesUntilStopped) {
  std::thread watcher([&] { service->run_watch_loop(); });
  // Waiting for the subscription first keeps the first set_text from firing before the loop
  // listens.
  ASSERT_TRUE(clipboard->wait_subscribed(20s));
  clipboard->set_text("one");
  EXPECT_TRUE(rec.wait_sends(1));
  clipboard->set_text("two");
  EXPECT_TRUE(rec.wait_sends(2));
  // Makes run_watch_loop return, so join() completes.
  service->stop_watching();
  watcher.join();
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"one", "two"}));
}

// --- Ordered automatic sends ------------------------------------------------------------

TEST_F(ServiceFixture, ASlowSendNeverLetsAnOlderClipLandLast) {
  rec.online = {"slow", "fast"};
  {
    std::lock_guard lk(rec.m);
    rec.gate_data = "A";
    rec.gate_id = "slow";
    rec.gate_open = false;
  }
  clipboard->set_text("A");
  service->handle_change();
  // "fast" receives A while the send of A to "slow" is still blocked.
  ASSERT_TRUE(rec.wait_sent({"text/plain", "A", {"fast"}}));
  // B and C are copied while "slow" still hangs on A.
  for (const char* text : {"B", "C"}) {
    clipboard->set_text(text);
    service->handle_change();
  }
  // "fast" is not held up by "slow", which still hangs on A.
  ASSERT_TRUE(rec.wait_sent({"text/plain", "C", {"fast"}}));
  rec.open_gate();
  ASSERT_TRUE(service->wait_sends_idle(20s));

  std::vector<std::string> slow, fast;
  for (const auto& s : rec.sends()) {
    (s.ids == std::vector<std::string>{"slow"} ? slow : fast).push_back(s.data);
  }
  // For each device, a clip that is still waiting is replaced by a newer one. "slow" therefore
  // gets A and then C, never B.
  EXPECT_EQ(slow, (std::vector<std::string>{"A", "C"})) << "B was replaced while pending";
  // "fast" may or may not have sent B, so only its first and last sends are checked.
  ASSERT_FALSE(fast.empty());
  EXPECT_EQ(fast.front(), "A");
  EXPECT_EQ(fast.back(), "C");
}

// --- Sending now ------------------------------------------------------------------------

TEST_F(ServiceFixture, SendNowCountsDevicesAndWordsItsAnswers) {
  // `engine` is what the send hook returns, `result` is the expected answer, and `reads` is
  // whether the clipboard's targets were asked for.
  struct Case {
    std::vector<std::string> ids;
    std::expected<std::size_t, std::string> engine;
    std::expected<std::size_t, std::string> result;
    std::vector<std::pair<std::string, std::string>> history;
    bool reads;
  };
  // An engine count of 0 becomes kClipNotSent with no history. An engine error is passed through
  // unchanged. An empty id list answers kNoDevicesOnline before the clipboard is read.
  const std::vector<Case> cases = {
      {{"a"}, 1, 1, {{"sent", "Clipboard sent to 1 device"}}, true},
      {{"a", "b", "c"}, 3, 3, {{"sent", "Clipboard sent to 3 devices"}}, true},
      {{"a", "b"}, 0, std::unexpected(kClipNotSent), {}, true},
      {{"a"},
       std::unexpected("No sync key is set"),
       std::unexpected("No sync key is set"),
       {},
       true},
      {{}, 1, std::unexpected(kNoDevicesOnline), {}, false},
  };
  for (const auto& c : cases) {
    auto local_clipboard = std::make_shared<FakeClipboard>();
    Recorder r;
    r.send_result = c.engine;
    auto local = ClipboardService::create(local_clipboard, r.hooks(), clock.fn());
    local_clipboard->set_text("x");
    EXPECT_EQ(local->send_clipboard_now(c.ids), c.result);
    EXPECT_EQ(r.history, c.history);
    EXPECT_EQ(local_clipboard->targets_calls() > 0, c.reads);
  }
}

TEST_F(ServiceFixture, SendNowAnswersEmptyForNothingReadable) {
  // The password-manager marker keeps the UTF8_STRING text from being offered, so there is nothing
  // to send.
  clipboard->set(
      {{"x-kde-passwordManagerHint", bytes_of("secret")}, {"UTF8_STRING", bytes_of("pw")}});
  EXPECT_EQ(service->send_clipboard_now({"dev-a"}), std::unexpected(std::string(kNothingToSend)));
  EXPECT_TRUE(rec.sends().empty());
}

TEST_F(ServiceFixture, WhatWasSentNowIsNotSentAgainAutomatically) {
  clipboard->set_text("manual");
  ASSERT_EQ(service->send_clipboard_now({"dev-a"}), 1u);
  // The content sent on request counts as sent, so this change step adds no second send.
  service->handle_change();
  ASSERT_TRUE(service->wait_sends_idle(20s));
  EXPECT_EQ(rec.sends().size(), 1u);
}

}  // namespace
}  // namespace brisvane
