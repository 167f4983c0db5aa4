// Engine events to page events and desktop actions: exact payloads, in order.
#include <gtest/gtest.h>

#include "app/forwarding.hpp"
#include "engine/api.hpp"
#include "fake_shell.hpp"

namespace brisvane::desktop {
namespace {

using testing::Desktop;
using testing::Notification;

// Turns the characters of a text into Bytes, for building and comparing clip payloads.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The delivered messages as compact JSON texts.
std::vector<std::string> delivered(Desktop& d) {
  // Runs the queued page jobs first. exchange returns the delivered messages and empties the list,
  // so each call sees only new messages.
  d.shell.drain();
  return std::exchange(d.shell.delivered, {});
}

TEST(ForwardingTest, EventsBecomePageEventsWithExactPayloads) {
  Desktop d;
  d.start();
  (void)delivered(d);
  (void)d.seams.taken();

  // The quotes in the label must appear escaped in the payload. The expected payload lists id
  // last, after finished.
  on_engine_event(d.cell(), events::Progress{7, "report \"Q1\".pdf", 5, 10, false});
  // The expected output shows one PeersChanged producing two page events, "peers" with an empty
  // list and "relay" with an empty text. It also produces the only two seam calls:
  // update_file_manager_menu and refresh_tray.
  on_engine_event(d.cell(), events::PeersChanged{});
  // The history event carries the text unescaped ("<b>" stays as it is) and the path.
  history_add(*d.app().engine, "info", "Hello <b>", std::filesystem::path("/dl/a.txt"));
  on_engine_event(d.cell(), events::Progress{42, "x", 10, 10, true});

  std::vector<Entry> history = history_snapshot(*d.app().engine);
  // Exactly one stored entry: progress events are forwarded but not kept in history.
  ASSERT_EQ(history.size(), 1u);
  // The timestamp is set when the entry is added, so it is read back from the stored entry rather
  // than predicted.
  const std::string ts = std::to_string(history[0].ts);
  EXPECT_EQ(delivered(d), (std::vector<std::string>{
                              R"({"kind":"event","name":"progress","payload":{"label":"report \"Q1\".pdf","done":5,"total":10,"finished":false,"id":7}})",
                              R"({"kind":"event","name":"peers","payload":[]})",
                              R"({"kind":"event","name":"relay","payload":""})",
                              R"({"kind":"event","name":"history","payload":{"ts":)" + ts +
                                  R"(,"kind":"info","text":"Hello <b>","path":"/dl/a.txt"}})",
                              R"({"kind":"event","name":"progress","payload":{"label":"x","done":10,"total":10,"finished":true,"id":42}})",
                          }));
  EXPECT_EQ(d.seams.taken(), (std::vector<std::string>{"update_file_manager_menu", "refresh_tray"}));
}

TEST(ForwardingTest, EventsBeforeSetupAreDropped) {
  // An AppCell that setup never filled; events sent to it must be ignored.
  AppCell empty;
  // Nothing to reach: no crash, nothing recorded anywhere.
  on_engine_event(empty, events::ClipReceived{"Bob", "text/plain", bytes_of("hi")});
  on_engine_event(empty, events::PeersChanged{});
  EXPECT_EQ(empty.get(), nullptr);
}

TEST(ForwardingTest, ReceivedFileShowsANotificationWithItsName) {
  struct Case {
    std::string path;
    std::string body;
  };
  // The notification body is the last path name. A trailing slash still gives the folder name
  // "photos", "/" gives an empty body, and the invalid byte 0xFF becomes the UTF-8 replacement
  // character EF BF BD.
  const std::vector<Case> cases = {
      {"/home/u/Downloads/a b.txt", "a b.txt"},
      {"/home/u/Downloads/photos/", "photos"},
      {"/", ""},
      {"/dl/bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
  };
  for (const Case& c : cases) {
    Desktop d;
    d.start();
    // The sender's name goes into the title as it is, including "&". Nothing is sent to the page.
    on_engine_event(d.cell(), events::FileReceived{"Ann & Bob", c.path});
    EXPECT_EQ(d.notifications, (std::vector<Notification>{{"Received from Ann & Bob", c.body}})) << c.path;
    EXPECT_TRUE(delivered(d).empty());
  }
}

TEST(ForwardingTest, TransferGoesToTheUsageStatisticsOnlyWithConsent) {
  for (bool consent : {false, true}) {
    SCOPED_TRACE(consent);
    Desktop d;
    // The consent file must exist before setup reads it.
    if (consent) d.consent_on_file();
    App& app = d.start();
    (void)delivered(d);
    (void)d.seams.taken();
    on_engine_event(d.cell(), events::Transfer{"file", "receive", "lan", 700, false});
    // The same key twice is merged into one statistic: count 2 and bytes 700 + 800 = 1500.
    on_engine_event(d.cell(), events::Transfer{"file", "receive", "lan", 800, false});
    // With or without consent, a transfer causes no seam call and no page message.
    EXPECT_TRUE(d.seams.taken().empty());
    EXPECT_TRUE(delivered(d).empty());
    auto g = app.analytics->lock();
    if (!consent) {
      EXPECT_TRUE(g->transfer_stats.empty());
      continue;
    }
    ASSERT_EQ(g->transfer_stats.size(), 1u);
    const auto& [key, stat] = *g->transfer_stats.begin();
    EXPECT_EQ(key, (TransferKey{"file", "receive", "lan", false}));
    EXPECT_EQ(stat.count, 2u);
    EXPECT_EQ(stat.bytes, 1500u);
    // Statistics are not events until a pass or the quit turns them into some.
    EXPECT_TRUE(g->stored.queue.empty());
  }
}

struct ClipCase {
  const char* name;
  bool auto_receive;
  bool paused;
  bool clipboard_works;
  std::vector<std::string> history_texts;  // in the order the page gets them
  std::vector<std::string> seam_calls;
  bool held;
  std::vector<std::string> usage_events;
  // When set, this replaces the seam's default write error text.
  const char* write_error = nullptr;  // the clipboard's answer when it does not work
  // When set, this text is reported instead of the write error, and the clip is not held. With
  // receiving off or paused it is reported without any write being tried.
  const char* refusal = nullptr;      // the clip's own fault, found without writing it
};

TEST(ForwardingTest, ReceivedClipIsWrittenOrHeldHistoryFirst) {
  const std::vector<ClipCase> cases = {
      {"written", true, false, true, {"Clipboard from Bob"}, {"write_clipboard"}, false, {}},
      {"write fails: error entry, then held",
       true,
       false,
       false,
       {"Clipboard from Bob not copied: another app has the clipboard locked", "Clipboard from Bob is waiting"},
       {"write_clipboard", "refresh_tray"},
       true,
       {R"(error {"code":"clipboard_write_failed","component":"clipboard"})"}},
      {"paused", true, true, true, {"Clipboard from Bob is waiting"}, {"refresh_tray"}, true, {}},
      {"receiving off", false, false, true, {"Clipboard from Bob is waiting"}, {"refresh_tray"}, true, {}},
      {"clipboard missing: held",
       true,
       false,
       false,
       {"Clipboard from Bob not copied: the clipboard is not available", "Clipboard from Bob is waiting"},
       {"write_clipboard", "refresh_tray"},
       true,
       {R"(error {"code":"clipboard_write_failed","component":"clipboard"})"},
       "the clipboard is not available"},
      {"the clip itself refused by the write: not held",
       true,
       false,
       false,
       {"Clipboard from Bob not copied: the image is too large"},
       {"write_clipboard"},
       false,
       {R"(error {"code":"clipboard_write_failed","component":"clipboard"})"},
       "the image is too large"},
      {"receiving off, the clip refused: not held",
       false,
       false,
       true,
       {"Clipboard from Bob not copied: the image is too large"},
       {},
       false,
       {},
       nullptr,
       "the image is too large"},
      {"paused, the clip refused: not held",
       true,
       true,
       true,
       {"Clipboard from Bob not copied: it is an unreadable image"},
       {},
       false,
       {},
       nullptr,
       "it is an unreadable image"},
  };
  for (const ClipCase& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop d;
    // Consent is on so that a failed write queues its usage error event. The cases that never
    // write expect no event.
    d.consent_on_file();
    d.seams.clipboard_works = c.clipboard_works;
    if (c.write_error) d.seams.write_error = c.write_error;
    if (c.refusal) d.seams.clip_refusal = c.refusal;
    App& app = d.start();
    // Receiving is changed through the engine's settings, and pausing is set directly on the app.
    ASSERT_TRUE(update_settings(*app.engine, [&](Settings& s) { s.auto_receive_clipboard = c.auto_receive; }));
    app.paused = c.paused;
    (void)delivered(d);
    (void)d.seams.taken();

    on_engine_event(d.cell(), events::ClipReceived{"Bob", "text/plain", bytes_of("hello")});

    std::vector<Json> messages;
    for (const std::string& m : delivered(d)) messages.push_back(Json::parse(m));
    std::vector<std::string> texts;
    std::vector<std::string> names;
    for (const Json& m : messages) {
      names.push_back(m["name"]);
      // The history texts are compared as a list, and the event names check their order against
      // "held".
      if (m["name"] == "history") texts.push_back(m["payload"]["text"]);
    }
    EXPECT_EQ(texts, c.history_texts);
    // Every history entry of this clip reaches the page before "held".
    std::vector<std::string> expected_names(c.history_texts.size(), "history");
    // "held" comes at most once, after every history entry of this clip.
    if (c.held) expected_names.push_back("held");
    EXPECT_EQ(names, expected_names);
    EXPECT_EQ(d.seams.taken(), c.seam_calls);
    EXPECT_EQ(d.usage_events(), c.usage_events);
    auto held = app.held.snapshot();
    ASSERT_EQ(held.has_value(), c.held);
    if (c.held) {
      EXPECT_EQ(held->from, "Bob");
      EXPECT_EQ(held->mime, "text/plain");
      EXPECT_EQ(held->data, bytes_of("hello"));
      // The "held" event's payload is the sender's name.
      EXPECT_EQ(messages.back()["payload"], "Bob");
    } else if (c.clipboard_works && !c.refusal) {
      EXPECT_EQ(d.seams.clipboard_writes, (std::vector<std::string>{"text/plain:hello"}));
    } else {
      EXPECT_TRUE(d.seams.clipboard_writes.empty());
    }
  }
}

TEST(ForwardingTest, NewerHeldClipReplacesTheOlder) {
  Desktop d;
  App& app = d.start();
  // Paused, so neither clip is written: both are held, and the second replaces the first.
  app.paused = true;
  (void)delivered(d);
  on_engine_event(d.cell(), events::ClipReceived{"Ann", "text/plain", bytes_of("one")});
  on_engine_event(d.cell(), events::ClipReceived{"Bob", "image/png", bytes_of("two")});
  auto held = app.held.snapshot();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->from, "Bob");
  EXPECT_EQ(held->data, bytes_of("two"));
  int held_events = 0;
  int waiting_entries = 0;
  for (const std::string& m : delivered(d)) {
    Json j = Json::parse(m);
    if (j["name"] == "held") ++held_events;
    if (j["name"] == "history" && j["payload"]["text"].get<std::string>().ends_with(" is waiting")) ++waiting_entries;
  }
  // Each clip still sends its own "held" event and its own "is waiting" entry, so both counts are
  // 2.
  EXPECT_EQ(held_events, 2);
  EXPECT_EQ(waiting_entries, 2);
}

}  // namespace
}  // namespace brisvane::desktop
