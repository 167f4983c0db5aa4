// The usage-data sender against the stand-in service over real HTTP on
// loopback: batching, the order of consent changes and events, the 409
// recovery, the wake sources, scripted failures, TLS and the time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "analytics/analytics.hpp"
#include "analytics/recording.hpp"
#include "analytics/sender.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed/testbed.hpp"
#include "support/usage_stand_in/client.hpp"

namespace brisvane {
namespace {

using namespace std::chrono_literals;
using testing::UsageStandIn;

constexpr auto kWait = std::chrono::seconds(20);

DeviceFacts facts() {
  return DeviceFacts{"linux", "1.0.0", "Debian GNULinux 12 (bookworm)", "Test Box"};
}

class UsageServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::in_isolated_netns()) GTEST_SKIP() << "run inside scripts/in-netns";
    auto s = UsageStandIn::start();
    ASSERT_TRUE(s) << s.error().text;
    service = std::move(*s);
    analytics = Analytics::open(dir.path(), facts());
  }
  void TearDown() override {
    if (analytics) analytics->request_stop();
    if (thread.joinable()) thread.join();
  }

  SenderOptions options(std::optional<std::filesystem::path> ca = std::nullopt) {
    return SenderOptions{http_usage_poster(UsageService{service->base_url(), ca}), {}, {}};
  }
  // The sender thread as the program runs it, until the test ends.
  void start_sender() {
    sender = std::make_shared<UsageSender>(analytics, options());
    thread = std::thread([s = sender] { s->run(); });
  }
  // Opted in and known to the service as such, with `n` events queued.
  std::string consented_with(std::size_t n) {
    analytics->opt_in("settings");
    std::string id;
    {
      auto g = analytics->lock();
      g->stored.pending_in.reset();
      g->stored.in_attempted = true;
      g->stored.queue.clear();
      g->wake = false;
      id = *g->stored.install_id;
    }
    EXPECT_TRUE(service->set_consent(id, "in"));
    for (std::size_t i = 0; i < n; ++i) record_quietly("e" + std::to_string(i));
    return id;
  }
  // Records one click without letting the 20th event wake the sender.
  void record_quietly(const std::string& element) {
    auto g = analytics->lock();
    record_event(*g, "click", {{"element_id", element}}, analytics->wall_now());
  }
  std::vector<std::string> next_requests(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto r = service->next_request(kWait);
      if (!r) break;
      EXPECT_TRUE((*r)["valid"].get<bool>()) << (*r)["error"];
      out.push_back(UsageStandIn::summary(*r));
    }
    return out;
  }
  Stored on_disk() { return load_stored(dir / "analytics.json"); }
  // Waits until the sender thread has finished `passes` passes.
  bool idle_after(std::uint64_t passes) {
    return eventually([&] { return sender->passes() >= passes; });
  }
  // Polls `cond` until it holds or kWait has passed.
  static bool eventually(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  testing::TempDir dir;
  std::unique_ptr<UsageStandIn> service;
  std::shared_ptr<Analytics> analytics;
  std::shared_ptr<UsageSender> sender;
  std::thread thread;
};

TEST_F(UsageServiceTest, AQueueOf120GoesAs50And50And20InOnePass) {
  consented_with(120);
  start_sender();
  EXPECT_EQ(next_requests(3), (std::vector<std::string>{"50:200", "50:200", "20:200"}));
  auto state = service->command({{"cmd", "state"}});
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["event_ids"].size(), 120u);
  // The file is written after each answer.
  EXPECT_TRUE(eventually([&] { return on_disk().queue.empty(); }));
}

TEST_F(UsageServiceTest, AnOptOutGoesFirstAndNoEventLeavesWhileConsentIsOff) {
  analytics->opt_in("onboarding");
  start_sender();
  EXPECT_EQ(next_requests(2), (std::vector<std::string>{"in:200", "1:200"}));
  ASSERT_TRUE(idle_after(1));

  // Events recorded before the opt-out never leave: the opt-out drops them.
  for (int i = 0; i < 5; ++i) record_quietly("before_out");
  analytics->opt_out("settings");
  EXPECT_EQ(next_requests(1), (std::vector<std::string>{"out:200"}));

  // While the consent is off nothing is recorded, and a pass sends nothing.
  analytics->record("click", {{"element_id", "while_off"}});
  analytics->wake_sender();
  // Opting in again is the next thing the service hears, then only its event.
  analytics->opt_in("settings");
  auto r = next_requests(2);
  EXPECT_EQ(r, (std::vector<std::string>{"in:200", "1:200"}));
  auto log = service->command({{"cmd", "log"}});
  ASSERT_TRUE(log);
  for (const auto& req : (*log)["requests"]) {
    if (req["path"] != "/v1/events") continue;
    for (const auto& e : req["body"]["events"]) EXPECT_EQ(e["name"], "consent_change");
  }
}

TEST_F(UsageServiceTest, A409PostsTheOptInAgainThenTheSameBatch) {
  consented_with(5);
  // The service lost this installation's opt-in.
  ASSERT_TRUE(service->set_consent(*analytics->lock()->stored.install_id, "out"));
  start_sender();
  std::vector<Json> reqs;
  for (int i = 0; i < 3; ++i) {
    auto r = service->next_request(kWait);
    ASSERT_TRUE(r);
    reqs.push_back(*r);
  }
  std::vector<std::string> got;
  for (const auto& r : reqs) got.push_back(UsageStandIn::summary(r));
  EXPECT_EQ(got, (std::vector<std::string>{"5:409", "in:200", "5:200"}));
  EXPECT_EQ(reqs[0]["body"]["events"], reqs[2]["body"]["events"]);
  // The service logs a request before the sender reads its answer.
  EXPECT_TRUE(eventually([&] {
    auto g = analytics->lock();
    return g->failures == 0 && g->stored.queue.empty();
  }));
}

TEST_F(UsageServiceTest, EveryWakeSourceStartsAPass) {
  consented_with(1);
  start_sender();
  // Each step waits for the sender to go idle, so that only the wake-up (the
  // next timed pass is 60 s away) can start the pass it expects.
  EXPECT_EQ(next_requests(1), (std::vector<std::string>{"1:200"}));  // the start-up pass
  ASSERT_TRUE(idle_after(1));
  // The 20th queued event.
  for (int i = 0; i < 19; ++i) analytics->record("click", {{"element_id", "x"}});
  EXPECT_FALSE(analytics->lock()->wake);
  analytics->record("click", {{"element_id", "x"}});
  EXPECT_EQ(next_requests(1), (std::vector<std::string>{"20:200"}));
  ASSERT_TRUE(idle_after(2));
  // A closed window.
  analytics->record("click", {{"element_id", "y"}});
  analytics->wake_sender();
  EXPECT_EQ(next_requests(1), (std::vector<std::string>{"1:200"}));
  ASSERT_TRUE(idle_after(3));
  // A consent change.
  analytics->opt_out("settings");
  EXPECT_EQ(next_requests(1), (std::vector<std::string>{"out:200"}));
  ASSERT_TRUE(idle_after(4));
  analytics->opt_in("onboarding");
  EXPECT_EQ(next_requests(2), (std::vector<std::string>{"in:200", "1:200"}));
  EXPECT_TRUE(idle_after(5));
}

TEST_F(UsageServiceTest, ScriptedFailuresBackOffAndKeepTheBatch) {
  consented_with(2);
  UsageSender direct(analytics, options());
  // Proxies named in the environment are never used.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  ASSERT_TRUE(service->script(
      "/v1/events", Json::array({
                        {{"status", 503}, {"retry_after", " 600 "}},
                        {{"close", true}},
                        {{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}},
                        {{"status", 429}, {"retry_after", "Wed, 21 Oct 2015 07:28:00 GMT"}},
                    })));
  PassEnd end = direct.run_pass();
  EXPECT_TRUE(end.backed_off);
  EXPECT_EQ(end.delay, 600s);  // base 30 s, stretched by Retry-After
  end = direct.run_pass();
  EXPECT_TRUE(end.backed_off);
  EXPECT_GE(end.delay, 60s);  // a closed connection is no answer
  EXPECT_LE(end.delay, 74s);
  end = direct.run_pass();
  EXPECT_TRUE(end.backed_off);  // a redirect is not followed
  end = direct.run_pass();
  EXPECT_TRUE(end.backed_off);
  EXPECT_GE(end.delay, 240s);  // a date is no Retry-After
  EXPECT_LE(end.delay, 299s);
  EXPECT_EQ(next_requests(4), (std::vector<std::string>{"2:503", "2:none", "2:302", "2:429"}));
  EXPECT_EQ(analytics->lock()->failures, 4u);
  EXPECT_EQ(analytics->lock()->stored.queue.size(), 2u);
  EXPECT_FALSE(direct.run_pass().backed_off);
  EXPECT_EQ(next_requests(1), (std::vector<std::string>{"2:200"}));
  auto state = service->command({{"cmd", "state"}});
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["requests"], 5);  // nothing went to /elsewhere
}

TEST_F(UsageServiceTest, HttpsNeedsTheServiceCertificate) {
  auto cert = dir / "cert.pem";
  auto key = dir / "key.pem";
  auto rc = testbed::run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(),
                                  "-out", cert.string(), "-days", "2", "-subj", "/CN=localhost",
                                  "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_TRUE(rc && *rc == 0);
  auto tls = UsageStandIn::start({"--cert", cert.string(), "--key", key.string()});
  ASSERT_TRUE(tls) << tls.error().text;
  ASSERT_EQ((*tls)->base_url().substr(0, 8), "https://");
  consented_with(1);
  ASSERT_TRUE((*tls)->set_consent(*analytics->lock()->stored.install_id, "in"));

  // The system's trust store does not know the test certificate.
  auto untrusted = http_usage_poster(UsageService{(*tls)->base_url(), std::nullopt});
  EXPECT_EQ(untrusted("/v1/consent", "{}"), std::nullopt);

  UsageSender direct(
      analytics, SenderOptions{http_usage_poster(UsageService{(*tls)->base_url(), cert}), {}, {}});
  EXPECT_FALSE(direct.run_pass().backed_off);
  auto r = (*tls)->next_request(kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(UsageStandIn::summary(*r), "1:200");
}

TEST_F(UsageServiceTest, AStalledServiceIsCutAfterFifteenSeconds) {
  consented_with(1);
  ASSERT_TRUE(service->script("/v1/events", Json::array({{{"stall", 40}}})));
  UsageSender direct(analytics, options());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(direct.run_pass().backed_off);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 35s);
  EXPECT_EQ(analytics->lock()->stored.queue.size(), 1u);
}

}  // namespace
}  // namespace brisvane
