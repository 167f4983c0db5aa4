/*
 * Tests how opt_in and opt_out change the stored consent record, its event queue, install id,
 * failure count and sender wake flag, and how that record is read back after reopen. Each test
 * runs on AnalyticsFixture's temporary folder and movable wall clock. stored() reads the in-memory
 * record under the lock, while on_disk() reloads the file, so comparing the two checks that each
 * consent change is saved at once.
 */
#include <gtest/gtest.h>

#include "analytics/contract.hpp"
#include "fixture.hpp"

namespace brisvane {
namespace {

using testing::AnalyticsFixture;

struct ConsentTest : ::testing::Test, AnalyticsFixture {};

TEST_F(ConsentTest, OptInRecordsOnceSavesAndWakes) {
  EXPECT_EQ(analytics->consent_state(), std::nullopt);
  // A non-zero failure count is set first so the opt-in can be seen resetting it to 0.
  analytics->lock()->failures = 4;
  analytics->opt_in("onboarding");
  Stored s = stored();
  EXPECT_EQ(s.consent, true);
  EXPECT_EQ(s.consent_version, 1u);
  ASSERT_TRUE(s.install_id);
  EXPECT_EQ(s.install_id->size(), 36u);
  // A choice pairs the wall-clock time with the source that made it.
  const Choice choice{wall->load(), "onboarding"};
  EXPECT_EQ(s.opted_in, choice);
  EXPECT_EQ(s.pending_in, choice);
  ASSERT_EQ(s.queue.size(), 1u);
  EXPECT_EQ(s.queue[0].name, "consent_change");
  EXPECT_EQ(s.queue[0].props, Json({{"source", "onboarding"}, {"state", "in"}}));
  EXPECT_EQ(on_disk(), s);
  {
    auto g = analytics->lock();
    EXPECT_TRUE(g->wake);
    EXPECT_EQ(g->failures, 0u);
    g->wake = false;
  }

  // A second opt-in changes nothing, not even the choice's time.
  advance_ms(5000);
  analytics->opt_in("settings");
  EXPECT_EQ(stored(), s);
  EXPECT_FALSE(analytics->lock()->wake);
  EXPECT_EQ(analytics->consent_state(), true);
}

// "Settings" has a capital letter and "" is empty, so neither is a token; both opt-ins are ignored
// and no file is created.
TEST_F(ConsentTest, OptInNeedsATokenSource) {
  analytics->opt_in("Settings");
  analytics->opt_in("");
  EXPECT_EQ(stored(), Stored{});
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// Because no post was attempted yet, opt-out drops the id, pending choices, queue, transfer stats
// and failures at once and wakes the sender. The next opt-in then draws a new id.
TEST_F(ConsentTest, OptOutBeforeAnyAttemptForgetsTheInstallationAtOnce) {
  analytics->opt_in("settings");
  const std::string first_id = *stored().install_id;
  analytics->add_transfer(events::Transfer{"file", "send", "lan", 10, true});
  analytics->lock()->failures = 3;
  analytics->opt_out("settings");
  Stored s = stored();
  EXPECT_EQ(s.consent, false);
  EXPECT_EQ(s.consent_version, 1u);
  EXPECT_EQ(s.install_id, std::nullopt);
  EXPECT_EQ(s.pending_out, std::nullopt);
  EXPECT_EQ(s.pending_in, std::nullopt);
  EXPECT_EQ(s.opted_in, std::nullopt);
  EXPECT_TRUE(s.queue.empty());
  EXPECT_TRUE(analytics->lock()->transfer_stats.empty());
  EXPECT_EQ(analytics->lock()->failures, 0u);
  EXPECT_TRUE(analytics->lock()->wake);
  EXPECT_EQ(on_disk(), s);

  analytics->opt_in("settings");
  ASSERT_TRUE(stored().install_id);
  EXPECT_NE(*stored().install_id, first_id);
}

// Once in_attempted is set, the opt-out is kept as pending_out with its time, and the id stays for
// it to be posted under.
TEST_F(ConsentTest, OptOutAfterAnAttemptKeepsTheIdUntilTheServiceKnows) {
  analytics->opt_in("onboarding");
  analytics->lock()->stored.in_attempted = true;  // the sender tried to post it
  const auto id = stored().install_id;
  advance_ms(10);
  analytics->opt_out("settings");
  Stored s = stored();
  EXPECT_EQ(s.install_id, id);
  EXPECT_TRUE(s.in_attempted);
  EXPECT_EQ(s.pending_out, (Choice{wall->load(), "settings"}));
  EXPECT_EQ(on_disk(), s);

  // A second opt-out keeps the first pending one.
  advance_ms(10);
  analytics->opt_out("onboarding");
  EXPECT_EQ(stored().pending_out, s.pending_out);

  // Opting in again drops the pending opt-out and keeps the id.
  analytics->opt_in("settings");
  EXPECT_EQ(stored().pending_out, std::nullopt);
  EXPECT_EQ(stored().install_id, id);

  // An opt-out with a source that is no token leaves nothing to post.
  analytics->opt_out("Settings!");
  EXPECT_EQ(stored().pending_out, std::nullopt);
  EXPECT_EQ(stored().install_id, id);
}

// A saved yes with consent_version 0, below the current 1, counts as not asked: on reopen
// consent_state is empty and the queue is dropped, but the id is kept.
TEST_F(ConsentTest, AnOldYesIsAskedAgainAfterARestartAndWrittenWithTheNextSave) {
  Stored old;
  old.consent = true;
  old.consent_version = 0;
  old.install_id = "0b0f3c5e-8a7d-4d21-9a3e-2f6b1c9d7e10";
  old.pending_in = Choice{1, "settings"};
  old.opted_in = Choice{1, "settings"};
  old.queue.push_back(
      Event{"6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e", "click", 1, "s", Json::object()});
  ASSERT_TRUE(save_stored(file(), old));
  const std::string bytes = testing::read_bytes(file());
  reopen();
  EXPECT_EQ(analytics->consent_state(), std::nullopt);
  EXPECT_TRUE(stored().queue.empty());
  EXPECT_EQ(stored().install_id, old.install_id);
  // Loading alone leaves the file's bytes untouched; the version is only rewritten by the next
  // save, here the opt-in.
  EXPECT_EQ(testing::read_bytes(file()), bytes);
  analytics->opt_in("onboarding");
  EXPECT_EQ(on_disk().install_id, old.install_id);
  EXPECT_EQ(on_disk().consent, true);
}

// save_at_quit writes the queue holding the click. After reopen the record is equal, but the
// session id is fresh and last activity is back to 0.
TEST_F(ConsentTest, StateSurvivesARestart) {
  analytics->opt_in("settings");
  analytics->record("click", {{"element_id", "x"}});
  analytics->save_at_quit();
  const Stored before = stored();
  const std::string session = analytics->lock()->session_id;
  reopen();
  EXPECT_EQ(stored(), before);
  EXPECT_NE(analytics->lock()->session_id, session);
  EXPECT_EQ(analytics->lock()->last_activity_ms, 0u);
}

}  // namespace
}  // namespace brisvane
