/*
 * Tests the usage sender and its helpers: backoff delays, Retry-After parsing, the service-URL
 * check and the exact JSON bodies, then whole passes against a scripted in-process service.
 * ScriptedService takes the place of the network, recording each posted body and answering from a
 * queue. SenderTest builds a UsageSender over the shared analytics fixture with a manual clock and
 * a fixed random byte. Most tests call run_pass directly and inspect the state in memory and on
 * disk. The waiting tests run wait_for_pass on another thread and use the counted clock to learn
 * that the wait has begun before moving time or sending signals.
 */
#include "analytics/sender.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <limits>
#include <thread>

#include "analytics/contract.hpp"
#include "lib/http.hpp"
#include "fixture.hpp"

namespace brisvane {
namespace {

using namespace std::chrono_literals;
using testing::AnalyticsFixture;

TEST(UsageBackoff, DelayTable) {
  struct Case {
    std::uint32_t failures;
    std::uint8_t r;
    std::optional<std::uint64_t> retry_after;
    std::uint64_t want;
  };
  // Every row fits a base of 30 seconds doubled per earlier failure and held at 3600, plus
  // base·r/1024 rounded down. Failures 6 with r 255 gives 1920 + 478 = 2398, and failures 40 with
  // r 128 gives 3600 + 450 = 4050. With Retry-After the rows take the larger of it and that delay,
  // held at 86400: failures 2, r 255 with 120 gives 149, and failures 0 with 5 stays at 30.
  const Case cases[] = {
      {0, 0, {}, 30},
      {0, 255, {}, 37},
      {1, 0, {}, 60},
      {1, 255, {}, 74},
      {2, 0, {}, 120},
      {2, 255, {}, 149},
      {3, 255, {}, 299},
      {4, 255, {}, 599},
      {5, 255, {}, 1199},
      {6, 0, {}, 1920},
      {6, 255, {}, 2398},
      {7, 0, {}, 3600},
      {7, 255, {}, 4496},
      {40, 128, {}, 4050},
      {std::numeric_limits<std::uint32_t>::max(), 255, {}, 4496},
      // Retry-After stretches the wait, never shortens it, and is held at a day.
      {2, 0, 120, 120},
      {2, 255, 120, 149},
      {2, 0, 130, 130},
      {0, 0, 5, 30},
      {0, 0, 999999, 86400},
      {0, 0, std::numeric_limits<std::uint64_t>::max(), 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "failures " << c.failures << " r " << int(c.r));
    AnalyticsState st;
    st.failures = c.failures;
    // Every row answers with status 503, so only failures, r and Retry-After vary.
    std::optional<UsageAnswer> answer = UsageAnswer{503, c.retry_after};
    EXPECT_EQ(backoff_delay(st, answer, c.r), std::chrono::seconds(c.want));
    // Each call counts one more failure, but a count already at its maximum stays there instead of
    // wrapping to zero.
    const std::uint32_t after =
        c.failures == std::numeric_limits<std::uint32_t>::max() ? c.failures : c.failures + 1;
    EXPECT_EQ(st.failures, after);
  }
  AnalyticsState st;
  // A fresh state has no failures, so a missing answer with r 0 gets the plain 30-second base.
  EXPECT_EQ(backoff_delay(st, std::nullopt, 0), 30s);  // no answer at all
}

// Accepted text is optional spaces or tabs, at most one leading plus, decimal digits, then
// optional spaces or tabs. Values above 2^64−1, signs other than one plus, fractions and the
// HTTP-date form all give nullopt rather than a clamped or converted number.
TEST(UsageBackoff, RetryAfterTable) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"120", 120},
      {"+5", 5},
      {" 7 ", 7},
      {"\t9\t", 9},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {"abc", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_retry_after(text), want);
  }
}

TEST(UsageService, OnlyHttpsOrLoopbackHttpAndNeverTheReservedName) {
  const std::pair<std::string, bool> cases[] = {
      {"https://usage.example.com", true},
      {"https://usage.example.com:8443/base", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.3.4.5:1/x", true},
      {"http://[::1]:9000", true},
      {"http://10.0.0.1:8080", false},
      {"http://localhost:8080", false},
      {"http://usage.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://user@127.0.0.1:80", false},
      {"https://usage.brisvane.invalid", false},
      {"https://usage.brisvane.INVALID/", false},
      {"ftp://127.0.0.1", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(check_usage_base(url).has_value(), ok);
  }
  // The built-in default base URL is required to fail this check.
  EXPECT_FALSE(check_usage_base(default_usage_service().base_url));
}

TEST(UsageBodies, ExactBytes) {
  const DeviceFacts facts = testing::test_facts();
  Stored s;
  // With no install id in the stored state, no consent body is produced.
  EXPECT_EQ(consent_body(facts, s, "in", Choice{1, "settings"}), std::nullopt);
  s.install_id = "0b0f3c5e-8a7d-4d21-9a3e-2f6b1c9d7e10";
  // Keys come out sorted and without whitespace, which is why the expected text can be compared
  // byte for byte.
  EXPECT_EQ(consent_body(facts, s, "out", Choice{1700000000123, "onboarding"}),
            R"({"consent_version":1,"install_id":"0b0f3c5e-8a7d-4d21-9a3e-2f6b1c9d7e10",)"
            R"("platform":"linux","source":"onboarding","state":"out","ts":1700000000123})");
  const Event events[] = {
      {"6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e", "click", 5, "11111111-2222-4333-8444-555555555555",
       Json{{"screen", "home"}, {"element_id", "send"}}},
  };
  // The props object was built with screen first but is written with element_id first, so nested
  // keys are sorted too. The last literal uses the delimiter j because "(bookworm)" followed by a
  // quote would otherwise end a plain R"(...)" literal.
  EXPECT_EQ(
      events_body(facts, *s.install_id, events),
      R"({"app_version":"1.0.0","consent_version":1,"device_model":"Test Box",)"
      R"("events":[{"event_id":"6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e","name":"click",)"
      R"("props":{"element_id":"send","screen":"home"},"session_id":"11111111-2222-4333-8444-555555555555","ts":5}],)"
      R"j("install_id":"0b0f3c5e-8a7d-4d21-9a3e-2f6b1c9d7e10","os":"Debian GNULinux 12 (bookworm)","platform":"linux"})j");
}

// A service that answers from a script (200 when it runs out) and remembers
// every post; `during` runs inside the next post, with the lock released.
struct ScriptedService {
  struct Post {
    std::string path;
    Json body;
  };
  std::vector<Post> posts;
  // Each entry is one answer, in order; nullopt stands for a post that got no answer at all.
  std::deque<std::optional<UsageAnswer>> script;
  std::function<void()> during;

  UsagePoster poster() {
    // The lambda captures this, so the ScriptedService must outlive any sender holding this
    // poster.
    return [this](std::string_view path, const std::string& body) -> std::optional<UsageAnswer> {
      // Each body must be strict JSON. On failure the error is reported, but a null Json is still
      // recorded so the post count stays right.
      auto j = parse_json_strict(body);
      EXPECT_TRUE(j);
      posts.push_back({std::string(path), j.value_or(Json())});
      // std::exchange clears during before calling it. It therefore runs for exactly one post, and
      // a post made from inside it does not run it again.
      if (during) std::exchange(during, nullptr)();
      if (script.empty()) return UsageAnswer{200, std::nullopt};
      auto a = script.front();
      script.pop_front();
      return a;
    };
  }
  // "in", "out" or the number of events of each post, in order.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& p : posts) {
      // Consent posts are told apart by their path; every other post is read as an event batch.
      out.push_back(p.path == usage::kConsentPath ? p.body["state"].get<std::string>()
                                                  : std::to_string(p.body["events"].size()));
    }
    return out;
  }
};

struct SenderTest : ::testing::Test, AnalyticsFixture {
  ScriptedService service;
  ManualClock clock;
  // Counts reads of the clock so that start_waiting can tell when the sender has begun a wait.
  std::atomic<int> clock_reads{0};
  // Handed to the sender as its random byte; 0 keeps the delays free of jitter.
  std::uint8_t random = 0;
  std::unique_ptr<UsageSender> sender;

  void SetUp() override { make_sender(); }
  void make_sender() {
    // The random lambda reads the member on each call, so a test may change random after the
    // sender exists.
    sender = std::make_unique<UsageSender>(
        analytics, SenderOptions{service.poster(), counted_clock(), [this] { return random; }});
  }
  // Opted in, the opt-in already accepted, `n` events queued.
  void opted_in_with(std::size_t n) {
    // opt_in alone would leave a pending opt-in and whatever it queued. Resetting those makes the
    // first post of a pass an event batch holding exactly n events.
    analytics->opt_in("settings");
    {
      auto g = analytics->lock();
      g->stored.pending_in.reset();
      g->stored.in_attempted = true;
      g->stored.queue.clear();
    }
    for (std::size_t i = 0; i < n; ++i)
      analytics->record("click", {{"element_id", "e" + std::to_string(i)}});
  }
  std::uint32_t failures() { return analytics->lock()->failures; }

  // The manual clock, counting its readers: the sender reads it first when
  // a wait starts, which is how a test knows the wait has begun.
  MonoClock counted_clock() {
    return [this] {
      ++clock_reads;
      return clock.now();
    };
  }
  // wait_for_pass on another thread, returned once the wait has noted its
  // start time.
  std::future<void> start_waiting() {
    // Sampled before the thread starts, so any read by the new wait is counted above this value.
    const int before = clock_reads.load();
    // A future from std::async blocks in its destructor until wait_for_pass returns, so a test
    // must let each wait it starts finish.
    auto f = std::async(std::launch::async, [this] { sender->wait_for_pass(); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls for up to 20 seconds; on timeout the EXPECT below reports the failure instead of this
    // loop hanging.
    while (clock_reads.load() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(clock_reads.load(), before);
    return f;
  }
  // Signals the sender without setting the wake flag, so that it only looks
  // at the clock again.
  void nudge() {
    // The lock is held while notifying, so the signal is ordered against any sender code that
    // holds the same lock.
    auto g = analytics->lock();
    analytics->wakeup().notify_all();
  }
};

TEST_F(SenderTest, AQueueOf120GoesAs50And50And20InOnePass) {
  opted_in_with(120);
  PassEnd end = sender->run_pass();
  EXPECT_FALSE(end.backed_off);
  // A batch holds at most 50 events, and the pass keeps posting until the queue is empty: 120 = 50
  // + 50 + 20.
  EXPECT_EQ(service.summary(), (std::vector<std::string>{"50", "50", "20"}));
  // Oldest first, each event once.
  EXPECT_EQ(service.posts[0].body["events"][0]["props"]["element_id"], "e0");
  EXPECT_EQ(service.posts[2].body["events"][19]["props"]["element_id"], "e119");
  EXPECT_TRUE(stored().queue.empty());
  EXPECT_TRUE(on_disk().queue.empty());
  // After a pass that did not back off, the next one comes after 60 seconds.
  EXPECT_EQ(sender->next_wait(), 60s);
  EXPECT_FALSE(sender->last_failed());
}

TEST_F(SenderTest, OutcomeTable) {
  struct Case {
    std::optional<long> status;  // none: no answer
    bool batch_dropped;
    bool backed_off;
    std::uint32_t failures_after;
  };
  // Every case starts with failures at 2 and random 0, so a back-off lasts 30·2^2 = 120 seconds
  // and leaves failures at 3. A 409 counts one failure before the delay is taken, so the delay
  // uses 3, giving 240 seconds, and failures ends at 4. Statuses that drop the batch set failures
  // back to 0.
  const Case cases[] = {
      {200, true, false, 0},          {400, true, false, 0}, {403, true, false, 0},
      {413, true, false, 0},          {415, true, false, 0}, {409, false, true, 4},
      {429, false, true, 3},          {500, false, true, 3}, {503, false, true, 3},
      {301, false, true, 3},          {302, false, true, 3}, {404, false, true, 3},
      {std::nullopt, false, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status ? std::to_string(*c.status) : "no answer");
    // Each case has its own fixture, service and sender, so no state carries between rows. This
    // sender uses the plain manual clock, not the counted one.
    AnalyticsFixture fx;
    ScriptedService svc;
    UsageSender s(fx.analytics,
                  SenderOptions{svc.poster(), clock.fn(), [] { return std::uint8_t{0}; }});
    fx.analytics->opt_in("settings");
    {
      auto g = fx.analytics->lock();
      g->stored.pending_in.reset();
      g->stored.in_attempted = true;
      g->failures = 2;
    }
    // Here opt_in's own queued event stays in place, so together with the three clicks the queue
    // holds four when the batch is kept.
    for (int i = 0; i < 3; ++i) fx.analytics->record("click", {{"element_id", "x"}});
    const Stored before = fx.stored();
    if (c.status) {
      svc.script.push_back(UsageAnswer{*c.status, std::nullopt});
    } else {
      svc.script.push_back(std::nullopt);
    }
    PassEnd end = s.run_pass();
    EXPECT_EQ(end.backed_off, c.backed_off);
    EXPECT_EQ(fx.analytics->lock()->failures, c.failures_after);
    ASSERT_GE(svc.posts.size(), 1u);
    EXPECT_EQ(svc.posts[0].path, usage::kEventsPath);
    EXPECT_EQ(svc.posts.size(), 1u);
    Stored after = fx.stored();
    EXPECT_EQ(after.queue.size(), c.batch_dropped ? 0u : 4u);
    if (c.status == 409) {
      // Asked to opt in again, and that was saved.
      EXPECT_EQ(after.pending_in, before.opted_in);
    } else {
      EXPECT_EQ(after.pending_in, std::nullopt);
    }
    // Every outcome, whether the batch was dropped or kept, reaches the file before run_pass
    // returns.
    EXPECT_EQ(fx.on_disk(), after);
    if (c.backed_off) {
      EXPECT_EQ(s.next_wait(), c.status == 409 ? 240s : 120s);
      EXPECT_TRUE(s.last_failed());
    }
  }
}

TEST_F(SenderTest, A409PostsTheOptInAgainThenTheBatchInTheSamePass) {
  opted_in_with(3);
  // The 409 asks for the opt-in again. The sender posts it and then retries the same three events,
  // using the three scripted answers in that order.
  service.script = {UsageAnswer{409, {}}, UsageAnswer{200, {}}, UsageAnswer{200, {}}};
  PassEnd end = sender->run_pass();
  EXPECT_FALSE(end.backed_off);
  EXPECT_EQ(service.summary(), (std::vector<std::string>{"3", "in", "3"}));
  // The re-sent opt-in carries the stored opt-in time, not a new one.
  EXPECT_EQ(service.posts[1].body["ts"], stored().opted_in->ts);
  // The 409 counted one failure, and the later successful batch set the count back to 0.
  EXPECT_EQ(failures(), 0u);
  EXPECT_TRUE(stored().queue.empty());

  // A second 409 in one pass backs off, counting the failure twice.
  analytics->record("click", {{"element_id", "y"}});
  service.script = {UsageAnswer{409, {}}, UsageAnswer{200, {}}, UsageAnswer{409, {}}};
  end = sender->run_pass();
  EXPECT_TRUE(end.backed_off);
  // Both 409s count, taking failures from 0 to 2. The back-off computed from 2 gives 120 seconds
  // and leaves 3.
  EXPECT_EQ(failures(), 3u);
  EXPECT_EQ(end.delay, 120s);
  EXPECT_EQ(stored().queue.size(), 1u);
}

TEST_F(SenderTest, AnOptOutIsPostedFirstAndNoEventWithoutConsent) {
  analytics->opt_in("onboarding");
  service.script = {std::nullopt};  // the opt-in post fails: the service may know the id
  EXPECT_TRUE(sender->run_pass().backed_off);
  // in_attempted is set even though the opt-in got no answer.
  EXPECT_TRUE(stored().in_attempted);
  analytics->record("click", {{"element_id", "x"}});
  analytics->opt_out("settings");
  // opt_out cleared the failure count left by the failed pass.
  EXPECT_EQ(failures(), 0u);
  service.posts.clear();
  // The pass posts the opt-out alone; the click recorded before the opt-out is never sent.
  EXPECT_FALSE(sender->run_pass().backed_off);
  ASSERT_EQ(service.summary(), (std::vector<std::string>{"out"}));
  EXPECT_EQ(service.posts[0].body["source"], "settings");
  Stored s = stored();
  // A delivered opt-out clears the install id, in_attempted and the pending opt-out itself.
  EXPECT_EQ(s.install_id, std::nullopt);
  EXPECT_FALSE(s.in_attempted);
  EXPECT_EQ(s.pending_out, std::nullopt);
  EXPECT_EQ(on_disk(), s);
  // Later passes post nothing at all.
  EXPECT_FALSE(sender->run_pass().backed_off);
  EXPECT_EQ(service.posts.size(), 1u);
}

TEST_F(SenderTest, AFailedOptOutStaysForTheNextPass) {
  analytics->opt_in("onboarding");
  analytics->lock()->stored.in_attempted = true;
  analytics->opt_out("settings");
  // A 500 backs off and keeps both the pending opt-out and the install id it needs.
  service.script = {UsageAnswer{500, {}}};
  EXPECT_TRUE(sender->run_pass().backed_off);
  EXPECT_TRUE(stored().pending_out);
  EXPECT_TRUE(stored().install_id);
  // run_pass does not wait out the back-off, so calling it again at once posts the opt-out, which
  // the empty script answers with 200.
  EXPECT_FALSE(sender->run_pass().backed_off);
  EXPECT_EQ(service.summary(), (std::vector<std::string>{"out", "out"}));
  EXPECT_FALSE(stored().install_id);
}

TEST_F(SenderTest, AnswersApplyToTheStateAsItIsWhenTheyArrive) {
  // An opt-out while the opt-in is in flight: the opt-in's 200 clears
  // nothing, and the opt-out follows in the same pass.
  analytics->opt_in("onboarding");
  // during runs inside the first post, the opt-in, so the opt-out lands while that post is in
  // flight.
  service.during = [&] { analytics->opt_out("settings"); };
  EXPECT_FALSE(sender->run_pass().backed_off);
  EXPECT_EQ(service.summary(), (std::vector<std::string>{"in", "out"}));
  EXPECT_EQ(stored().pending_in, std::nullopt);
  EXPECT_EQ(stored().install_id, std::nullopt);

  // An event recorded while a batch is in flight stays queued.
  service.posts.clear();
  opted_in_with(2);
  service.during = [&] { analytics->record("click", {{"element_id", "late"}}); };
  // The 200 answers the two-event batch. The late event then goes out as its own batch in the same
  // pass and gets no answer, so it stays queued and the pass backs off.
  service.script = {UsageAnswer{200, {}}, std::nullopt};
  EXPECT_TRUE(sender->run_pass().backed_off);
  ASSERT_EQ(stored().queue.size(), 1u);
  EXPECT_EQ(stored().queue[0].props["element_id"], "late");
  EXPECT_EQ(on_disk().queue, stored().queue);
}

TEST_F(SenderTest, OldEventsArePrunedAndEveryChangeIsSaved) {
  opted_in_with(0);
  // Event times here are in milliseconds; 604800000 is seven days.
  const std::uint64_t now = wall->load();
  {
    auto g = analytics->lock();
    // An event exactly seven days old is kept, and one a millisecond older is pruned.
    g->stored.queue.push_back(Event{"a", "click", now - 604800001, "s", Json::object()});
    g->stored.queue.push_back(Event{"b", "click", now - 604800000, "s", Json::object()});
    g->stored.queue.push_back(Event{"c", "click", now + 86400000, "s", Json::object()});
    // Dated more than 2^63 ms ahead: still in the future, not old.
    g->stored.queue.push_back(Event{"f", "click", 18446744073709551615u, "s", Json::object()});
    g->stored.queue.push_back(Event{"g", "click", now + (std::uint64_t{1} << 63), "s", Json::object()});
  }
  sender->run_pass();
  ASSERT_EQ(service.posts.size(), 1u);
  std::vector<std::string> ids;
  for (const auto& e : service.posts[0].body["events"]) ids.push_back(e["event_id"]);
  // Survivors keep their queue order, including the far-future ones.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "f", "g"}));

  // Pruning that empties the queue reaches the file.
  {
    auto g = analytics->lock();
    const Event old{"0d0d0d0d-0000-4000-8000-000000000000", "click", now - 700000000,
                    "5e5e5e5e-0000-4000-8000-000000000000", Json::object()};
    // This save puts the old event in the file, so an empty queue on disk afterwards can only come
    // from the pass's own save.
    g->stored.queue.push_back(old);
    g.save();
    g->stored.queue.clear();
    g->stored.queue.push_back(old);
  }
  ASSERT_EQ(on_disk().queue.size(), 1u);
  sender->run_pass();
  // Pruning emptied the queue, so the pass posted nothing new.
  EXPECT_EQ(service.posts.size(), 1u);
  EXPECT_TRUE(on_disk().queue.empty());

  // So does a pending opt-out dropped for want of an install id.
  {
    auto g = analytics->lock();
    // With consent off and no install id the opt-out cannot be posted; the pass drops it and saves
    // the file.
    g->stored.consent = false;
    g->stored.install_id.reset();
    g->stored.pending_out = Choice{1, "settings"};
    g.save();
  }
  sender->run_pass();
  EXPECT_EQ(service.posts.size(), 1u);
  EXPECT_EQ(on_disk().pending_out, std::nullopt);
}

TEST_F(SenderTest, TransferStatisticsBecomeEventsAtThePass) {
  opted_in_with(0);
  // Transfer statistics are kept apart from the queue until a pass turns them into events.
  analytics->add_transfer(events::Transfer{"file", "send", "lan", 10, true});
  sender->run_pass();
  ASSERT_EQ(service.summary(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(service.posts[0].body["events"][0]["name"], "transfer");
  EXPECT_TRUE(analytics->lock()->transfer_stats.empty());
}

TEST_F(SenderTest, WakeUpsNeverShortenABackOffUnlessConsentChanged) {
  opted_in_with(1);
  // With random 0 and no earlier failures the base is 30 seconds, so the Retry-After of 120 sets
  // the delay.
  service.script = {UsageAnswer{503, 120}};
  PassEnd end = sender->run_pass();
  ASSERT_TRUE(end.backed_off);
  EXPECT_EQ(end.delay, 120s);

  auto waiting = start_waiting();
  // A closed window or the 20th event does not end the back-off ...
  analytics->wake_sender();
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  // Time moves only by hand here; at 119 seconds a wake still does not end the wait.
  clock.advance(119s);
  analytics->wake_sender();
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  // ... its end does.
  clock.advance(1s);
  // At 120 seconds the back-off is over. nudge only makes the sender look at the clock again, so
  // the wait ends on time alone.
  nudge();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);

  // An opt-out during a back-off resets the failure count and starts a pass.
  service.script = {std::nullopt};
  analytics->lock()->stored.in_attempted = true;
  ASSERT_TRUE(sender->run_pass().backed_off);
  waiting = start_waiting();
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  // opt_out ends the wait at once, even though most of the back-off is still to run.
  analytics->opt_out("settings");
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  service.posts.clear();
  sender->run_pass();
  // Only the opt-out is posted; the queued click is not sent.
  EXPECT_EQ(service.summary(), (std::vector<std::string>{"out"}));
}

TEST_F(SenderTest, AfterANormalPassAWakeOrSixtySecondsStartTheNext) {
  opted_in_with(0);
  EXPECT_FALSE(sender->run_pass().backed_off);
  EXPECT_EQ(sender->next_wait(), 60s);
  // Clears any pending wake flag so that only the next wake or the clock can end the wait.
  analytics->lock()->wake = false;
  auto waiting = start_waiting();
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  // A wake ends a normal wait at once.
  analytics->wake_sender();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);

  analytics->lock()->wake = false;
  sender->run_pass();
  waiting = start_waiting();
  // At 59 of the 60 seconds a nudge does not end the wait; after one more second it does.
  clock.advance(59s);
  nudge();
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  clock.advance(1s);
  nudge();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace brisvane
