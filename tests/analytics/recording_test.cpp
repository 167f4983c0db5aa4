/*
 * Tests is_analytics_token and the recording path. This covers splitting sessions on idle time,
 * capping and stamping the queue, waking the sender at a set queue length, and refusing events
 * with bad names or without consent. RecordingTest opts in during SetUp, so every queue there
 * starts with one consent_change event.
 */
#include "analytics/recording.hpp"

#include <gtest/gtest.h>

#include "analytics/contract.hpp"
#include "fixture.hpp"

namespace brisvane {
namespace {

using testing::AnalyticsFixture;

TEST(AnalyticsToken, Table) {
  struct Case {
    std::string text;
    bool token;
  };
  // A token is 1 to 64 bytes, starts with a lowercase letter and goes on with lowercase letters,
  // digits or "_". Uppercase letters, "-", spaces, non-ASCII bytes and NUL are all rejected.
  const Case cases[] = {
      {"a", true},          {"a1_", true},
      {"key_saved", true},  {std::string(64, 'z'), true},
      {"", false},          {std::string(65, 'z'), false},
      {"1a", false},        {"_a", false},
      {"aB", false},        {"Ab", false},
      {"a-b", false},       {"a b", false},
      {"a\xC3\xA9", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_analytics_token(c.text), c.token);
  }
}

struct RecordingTest : ::testing::Test, AnalyticsFixture {
  void SetUp() override { analytics->opt_in("settings"); }  // queues "consent_change"
  std::size_t queued() { return analytics->lock()->stored.queue.size(); }
};

TEST_F(RecordingTest, SessionsSplitOnlyAfterMoreThanThirtyMinutes) {
  auto session_of_last = [&] { return analytics->lock()->stored.queue.back().session_id; };
  const std::string start_session = analytics->lock()->session_id;
  // The first event of a run keeps the session made at start-up.
  EXPECT_EQ(session_of_last(), start_session);

  // An idle gap of exactly 1800000 ms keeps the session; one more millisecond, 1800001, starts a
  // new one.
  advance_ms(1800000);
  analytics->record("click", {{"element_id", "a"}});
  EXPECT_EQ(session_of_last(), start_session);

  advance_ms(1800001);
  analytics->record("click", {{"element_id", "b"}});
  const std::string second = session_of_last();
  EXPECT_NE(second, start_session);

  // A clock that went back never starts a session.
  *wall -= 5 * 1800001;
  analytics->record("click", {{"element_id", "c"}});
  EXPECT_EQ(session_of_last(), second);
  EXPECT_EQ(analytics->lock()->last_activity_ms, wall->load());
}

// 1005 views plus the opening consent_change make 1006 events. With the cap at 1000, the oldest
// six (consent_change and s0 to s4) are dropped, so the queue runs from s5 to s1004.
TEST_F(RecordingTest, EventsAreStampedAndKeptNewestThousand) {
  const auto& q = [&]() -> Stored { return stored(); };
  for (int i = 0; i < 1005; ++i) {
    advance_ms(1);
    analytics->record("screen_view", {{"screen", "s" + std::to_string(i)}});
  }
  Stored s = q();
  ASSERT_EQ(s.queue.size(), kMaxQueuedEvents);
  // The consent_change and the first five views are gone; the newest stay in order.
  EXPECT_EQ(s.queue.front().props, Json({{"screen", "s5"}}));
  EXPECT_EQ(s.queue.back().props, Json({{"screen", "s1004"}}));
  EXPECT_EQ(s.queue.back().ts, wall->load());
  EXPECT_EQ(s.queue.back().name, "screen_view");
  EXPECT_NE(s.queue.back().event_id, s.queue[998].event_id);
  EXPECT_EQ(s.queue.back().event_id.size(), 36u);
  // Recording alone writes nothing: the file still has the opt-in's queue.
  EXPECT_EQ(on_disk().queue.size(), 1u);
}

// The queue starts at 1 with consent_change, so the loop sees sizes 2 to 25. Wake must be set only
// when the size equals kWakeQueueLength, and not again at the later sizes.
TEST_F(RecordingTest, TheTwentiethQueuedEventWakesTheSenderOnce) {
  analytics->lock()->wake = false;
  for (std::size_t n = 2; n <= 25; ++n) {
    analytics->record("click", {{"element_id", "x"}});
    auto g = analytics->lock();
    ASSERT_EQ(g->stored.queue.size(), n);
    EXPECT_EQ(g->wake, n == kWakeQueueLength) << "after event " << n;
    g->wake = false;
  }
}

// "Key_saved" and "Clipboard" have capitals, "bad code" a space and "screen-view" a hyphen, so
// none is queued. The usage constants pass, and an error event carries both code and component.
TEST_F(RecordingTest, NothingIsKeptWithoutConsentOrWithBadNames) {
  const std::size_t before = queued();
  analytics->feature_used("Key_saved");
  analytics->error_event("clipboard_write_failed", "Clipboard");
  analytics->error_event("bad code", "clipboard");
  analytics->record("screen-view", {{"screen", "x"}});
  EXPECT_EQ(queued(), before);
  analytics->error_event(usage::kErrorClipboardWriteFailed, usage::kComponentClipboard);
  analytics->feature_used(usage::kFeatureKeySaved);
  ASSERT_EQ(queued(), before + 2);
  EXPECT_EQ(stored().queue.back().props, Json({{"feature", "key_saved"}}));
  EXPECT_EQ(stored().queue[before].props,
            Json({{"code", "clipboard_write_failed"}, {"component", "clipboard"}}));

  // Both an explicit opt-out and a consent never chosen keep nothing, transfer stats included.
  for (bool off : {true, false}) {
    AnalyticsFixture other;
    if (off) other.analytics->opt_out("settings");  // else: never chosen
    other.analytics->record("click", {{"element_id", "x"}});
    other.analytics->feature_used("key_saved");
    other.analytics->error_event("listen_failed", "engine");
    other.analytics->add_transfer(events::Transfer{"file", "send", "lan", 10, true});
    auto g = other.analytics->lock();
    EXPECT_TRUE(g->stored.queue.empty());
    EXPECT_TRUE(g->transfer_stats.empty());
  }
}

}  // namespace
}  // namespace brisvane
