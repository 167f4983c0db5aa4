// Engine hosts logged in to the stand-in relay service: presence, pairing by
// relay hello, coming back after every kind of close, back-off, renewal,
// silence, a replayed hello, and TLS.
#include <gtest/gtest.h>

#include "relay_fixture.hpp"

namespace brisvane::relay_net {
namespace {

using Clock = std::chrono::steady_clock;

class RelayHosts : public RelayFixture {};

TEST_F(RelayHosts, TwoHostsLogInSeeEachOtherAndPairByRelayHello) {
  start_relay();
  start_engine(0);
  start_engine(1);
  expect_paired(0, 1);
  for (std::size_t n : {0u, 1u}) {
    EXPECT_EQ(status(n), "connected");
    const std::size_t other = 1 - n;
    auto p = peer(n, engines_[other].id).value();
    EXPECT_EQ(p.value("name", ""), engines_[other].name);
    EXPECT_EQ(p.value("ip", "x"), "");  // never heard on the LAN
    EXPECT_EQ(p.value("platform", ""), "linux");
    auto h = history(n);
    EXPECT_EQ(std::count(h.begin(), h.end(), "Paired with " + engines_[other].name + " (linux, Brisvane Remote)"), 1);
  }

  // The session request carried exactly the credentials (compared by hash:
  // the group secret never appears in any output).
  Settings s;
  s.device_id = engines_[0].id;
  s.sync_key = std::string(kLongKey);
  auto cred = relay_credentials_for(s, std::make_shared<const Keys>(derive_keys(kLongKey))).value();
  const std::string body = session_request_body(cred);
  const std::string expected = hex_lower(sha256(as_bytes(body)));
  bool seen = false;
  while (auto e = relay_event(event_is("session"), 1s)) seen = seen || e->value("sha256", "") == expected;
  EXPECT_TRUE(seen);
}

TEST_F(RelayHosts, ThreeHostsSeeOneLeaveAndComeBack) {
  start_relay();
  for (std::size_t n = 0; n < 3; ++n) start_engine(n);
  expect_paired(0, 1);
  expect_paired(1, 2);
  expect_paired(0, 2);

  stop_engine(2);
  ASSERT_TRUE(eventually([&] { return !sees_online(0, 2) && !sees_online(1, 2); }, 10s));
  EXPECT_TRUE(sees_online(0, 1));
  // Still paired, only offline.
  EXPECT_TRUE(peer(0, engines_[2].id).has_value());

  start_engine(2);
  expect_paired(0, 2);
  expect_paired(1, 2);
}

TEST_F(RelayHosts, ComesBackAfterEveryKindOfCloseButAReplacement) {
  start_relay();
  start_engine(0);
  start_engine(1);
  expect_paired(0, 1);
  const std::string a = engines_[0].id;
  struct Case {
    Json close;
    std::string why;
  } cases[] = {
      {Json{{"cmd", "close"}, {"device", a}, {"code", 4001}}, "4001"},
      {Json{{"cmd", "close"}, {"device", a}, {"code", 1000}}, "1000"},
      {Json{{"cmd", "close"}, {"device", a}, {"code", nullptr}}, "no code"},
      {Json{{"cmd", "close"}, {"device", a}, {"abort", true}}, "cut TCP"},
  };
  for (const Case& c : cases) {
    (void)relay_->drain_events(300ms);
    relay_cmd(c.close);
    ASSERT_TRUE(relay_event(event_is("ws_close", a), 10s).has_value()) << c.why;
    ASSERT_TRUE(relay_event(event_is("ws_open", a), 10s).has_value()) << c.why;
    expect_paired(0, 1);
    EXPECT_EQ(status(0), "connected") << c.why;
  }

  // Another copy of this device connected: shown, and no new attempt for
  // the long wait (900 s, here 18 s).
  (void)relay_->drain_events(300ms);
  relay_cmd(Json{{"cmd", "close"}, {"device", a}, {"code", 4000}});
  ASSERT_TRUE(eventually([&] { return status(0) == "Brisvane Remote: another copy of this device connected."; }, 10s))
      << status(0) << [&] {
           std::string all;
           for (const Json& e : relay_->drain_events(500ms)) all += e.dump() + "\n";
           return all;
         }();
  EXPECT_FALSE(relay_event(event_is("session", ""), 3s).has_value());
  EXPECT_TRUE(eventually([&] { return !sees_online(1, 0); }, 5s));
}

TEST_F(RelayHosts, ASecondCopyOfTheDeviceReplacesTheFirst) {
  start_relay();
  start_engine(0);
  start_engine(1);
  expect_paired(0, 1);
  // Engine 2 runs on a copy of engine 0's settings: the same device id.
  engines_.resize(3);
  engines_[2].dir = std::make_unique<testing::TempDir>();
  std::filesystem::create_directories(engines_[2].dir->path() / "data");
  std::filesystem::copy_file(engines_[0].dir->path() / "data" / "settings.json",
                             engines_[2].dir->path() / "data" / "settings.json");
  start_engine(2);
  ASSERT_EQ(engines_[2].id, engines_[0].id);
  ASSERT_TRUE(eventually([&] { return status(0) == "Brisvane Remote: another copy of this device connected."; }, 10s))
      << status(0);
  ASSERT_TRUE(eventually([&] { return status(2) == "connected"; }, 10s));
  // The first copy waits instead of pushing the second one off in turn.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(status(2), "connected");
  EXPECT_EQ(status(0), "Brisvane Remote: another copy of this device connected.");
  EXPECT_TRUE(sees_online(1, 0));
}

TEST_F(RelayHosts, BacksOffWhenRefusedAndWaitsLongAfterARefusalThatNeedsTheUser) {
  start_relay();
  // Five refusals without Retry-After, then service as usual.
  Json answers = Json::array();
  for (int i = 0; i < 5; ++i) answers.push_back(Json{{"status", 503}, {"body", "busy"}});
  relay_cmd(Json{{"cmd", "session_script"}, {"answers", answers}});
  start_engine(0);
  std::vector<Clock::time_point> at;
  while (at.size() < 6) {
    auto e = relay_event(event_is("session"), 20s);
    ASSERT_TRUE(e.has_value()) << "after " << at.size() << " requests";
    at.push_back(Clock::now());
  }
  // Waits of f × 10 to f × 20 ms (scaled) for f = 1, 2, 4, 8, 16.
  const auto gap = [&](std::size_t i) { return at[i + 1] - at[i]; };
  EXPECT_GE(gap(4), 160ms);
  EXPECT_LT(gap(0), gap(4));
  EXPECT_TRUE(eventually([&] { return status(0) == "connected"; }, 10s));

  // A 403 waits 900 s (18 s here) and is written to the history once.
  relay_cmd(Json{{"cmd", "session_script"}, {"answers", Json::array({Json{{"status", 403}}})}});
  relay_cmd(Json{{"cmd", "close"}, {"device", engines_[0].id}, {"code", 4001}});
  ASSERT_TRUE(eventually([&] { return status(0) == "Brisvane Remote answered 403."; }, 10s));
  (void)relay_->drain_events(300ms);
  EXPECT_FALSE(relay_event(event_is("session"), 3s).has_value());
  auto h = history(0);
  EXPECT_EQ(std::count(h.begin(), h.end(), "Brisvane Remote answered 403."), 1);
}

TEST_F(RelayHosts, RenewsItsSessionBeforeItExpires) {
  start_relay();
  relay_cmd(Json{{"cmd", "limits"}, {"ttl_ms", 10000}});
  start_engine(0);
  ASSERT_TRUE(relay_event(event_is("ws_open"), 10s).has_value());
  const auto opened = Clock::now();
  // Renewal after max(10 s, 7.2 s) - 1.2 s = 8.8 s: a close without a code,
  // then a new session and connection before the old token expires.
  auto closed = relay_event(event_is("ws_close"), 15s);
  ASSERT_TRUE(closed.has_value());
  const auto renewed_after = Clock::now() - opened;
  EXPECT_GE(renewed_after, 7s);
  EXPECT_LT(renewed_after, 10s);
  ASSERT_TRUE(relay_event(event_is("session"), 5s).has_value());
  ASSERT_TRUE(relay_event(event_is("ws_open"), 5s).has_value());
  EXPECT_TRUE(eventually([&] { return status(0) == "connected"; }, 5s));
}

TEST_F(RelayHosts, SilenceEndsTheSessionButPingsCountAsTraffic) {
  start_relay();
  start_engine(0);
  ASSERT_TRUE(relay_event(event_is("ws_open"), 10s).has_value());
  const std::string a = engines_[0].id;
  relay_cmd(Json{{"cmd", "silent"}, {"device", a}, {"on", true}});
  // Bare WebSocket pings every second for 6 s (beyond the 4 s limit): the
  // session stays.
  const auto until = Clock::now() + 6s;
  auto last_ping = Clock::now();
  while (Clock::now() < until) {
    relay_cmd(Json{{"cmd", "ws_ping"}, {"device", a}});
    last_ping = Clock::now();
    std::this_thread::sleep_for(1s);
  }
  for (const Json& e : relay_->drain_events(300ms))
    EXPECT_FALSE(e.value("event", "") == "ws_close" && e.value("device", "") == a) << e.dump();
  // Now nothing at all: keep-alive texts go unanswered and the session ends
  // after the silence limit (4 s), then comes back.
  ASSERT_TRUE(relay_event(event_is("ws_close", a), 10s).has_value());
  EXPECT_GE(Clock::now() - last_ping, 3500ms);
  ASSERT_TRUE(relay_event(event_is("ws_open", a), 10s).has_value());
}

TEST_F(RelayHosts, AReplayedOldHelloCannotUndoAForget) {
  start_relay();
  start_engine(0);
  start_engine(1);
  expect_paired(0, 1);
  const std::string a = engines_[0].id, b = engines_[1].id;
  // The first frame B sent to A: a hello, kept by the service. B's hellos
  // to the group are paced (one a second), so wait until B has been quiet
  // for longer than that: every hello B sends after the forget is then one
  // it really sends later.
  std::optional<int> first;
  for (bool heard = true; heard;) {
    heard = false;
    for (const Json& e : relay_->drain_events(1500ms)) {
      if (e.value("event", "") != "frame" || e.value("from", "") != b) continue;
      heard = true;
      if (!first && e.value("to", "") == a) first = e.value("index", -1);
    }
  }
  ASSERT_TRUE(first.has_value());

  ASSERT_TRUE(ask(0, Json{{"cmd", "forget"}, {"id", b}}).value("ok", false));
  ASSERT_FALSE(peer(0, b).has_value());
  (void)relay_->drain_events(500ms);
  for (int i = 0; i < 3; ++i) relay_cmd(Json{{"cmd", "replay"}, {"index", *first}, {"to", a}});
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(peer(0, b).has_value());
  // And A answered none of them.
  for (const Json& e : relay_->drain_events(500ms))
    EXPECT_FALSE(e.value("event", "") == "frame" && e.value("from", "") == a && e.value("to", "") == b) << e.dump();

  // A hello B really sends now (on its next login it announces itself)
  // pairs them again.
  ask(1, Json{{"cmd", "set_remote"}, {"on", false}});
  ASSERT_TRUE(eventually([&] { return status(1).empty(); }, 10s));
  ask(1, Json{{"cmd", "set_remote"}, {"on", true}});
  EXPECT_TRUE(eventually([&] { return peer(0, b).has_value(); }, 10s));
}

TEST_F(RelayHosts, TlsWithTheTestCaWorksAndAnUnrelatedCertificateIsRefused) {
  auto certs = TestCerts::make(certs_dir_.path());
  ASSERT_TRUE(certs.has_value());
  start_relay(&*certs);
  ASSERT_TRUE(base_url_.starts_with("https://localhost:"));
  start_engine(0, {{"BRISVANE_TEST_RELAY_CA", certs->ca.string()}});
  start_engine(1, {{"BRISVANE_TEST_RELAY_CA", certs->other_ca.string()}});
  EXPECT_TRUE(eventually([&] { return status(0) == "connected"; }, 15s)) << status(0);
  EXPECT_TRUE(eventually([&] { return status(1) == "Could not reach Brisvane Remote."; }, 15s)) << status(1);
  EXPECT_NE(status(1), "connected");
  // Engine 1 never got as far as a request: only engine 0's sessions arrived.
  for (const Json& e : relay_->drain_events(500ms))
    if (e.value("event", "") == "session") {
      EXPECT_EQ(e.value("device", ""), engines_[0].id);
    }
}

}  // namespace
}  // namespace brisvane::relay_net
