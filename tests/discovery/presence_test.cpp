// One pass of the presence loop with a hand-moved clock: when the Tailscale
// tool runs (the fake one, found through PATH), and when PeersChanged is
// reported.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "engine/engine.hpp"
#include "engine/presence.hpp"
#include "engine/state.hpp"
#include "support/temp_dir.hpp"

namespace brisvane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr std::string_view kKey = "ABCD-EFGH-JKLM";

std::filesystem::path fake_tool() {
  const char* src = std::getenv("BRISVANE_TEST_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tests/support/fake-tailscale";
}

class Presence : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder with `tailscale` in it, in front of PATH (each test runs in a
    // process of its own).
    std::filesystem::create_directory(tools_.path() / "bin");
    std::filesystem::create_symlink(fake_tool(), tools_.path() / "bin" / "tailscale");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((tools_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::unsetenv("FAKE_TAILSCALE_GARBAGE");
    ::unsetenv("FAKE_TAILSCALE_SLEEP");
    ::unsetenv("FAKE_TAILSCALE_ORPHAN");
    status_file_ = tools_.path() / "status.json";
    std::ofstream(status_file_) << R"({"Self":{"UserID":7},"Peer":{
      "a":{"UserID":7,"Online":true,"TailscaleIPs":["100.101.1.1","fd7a:115c:a1e0::1"]},
      "b":{"UserID":7,"Online":false,"TailscaleIPs":["100.101.1.2"]},
      "c":{"UserID":8,"Online":true,"TailscaleIPs":["100.101.1.3"]}}})";
    ::setenv("FAKE_TAILSCALE_FILE", status_file_.c_str(), 1);

    engine_ = engine_new(dir_.path(), [this](EngineEvent e) {
      std::lock_guard lk(m_);
      changed_ += std::holds_alternative<events::PeersChanged>(e);
      if (throw_on_change_ && std::holds_alternative<events::PeersChanged>(e)) {
        throw std::runtime_error("handler failed");
      }
    }, clock_.fn());
  }

  int changed() {
    std::lock_guard lk(m_);
    return std::exchange(changed_, 0);
  }

  TempDir tools_, dir_;
  std::filesystem::path status_file_;
  ManualClock clock_;
  std::mutex m_;
  int changed_ = 0;
  bool throw_on_change_ = false;  // under m_
  std::shared_ptr<Engine> engine_;
};

TEST_F(Presence, WithoutAKeyTheToolIsNeverRun) {
  PresenceState state;
  state.tailscale_ips = {*parse_ipv4("100.64.0.1")};
  presence_pass(*engine_, state);
  EXPECT_FALSE(state.next_refresh.has_value());
  EXPECT_EQ(state.tailscale_ips, std::vector<Ipv4>{*parse_ipv4("100.64.0.1")});
}

TEST_F(Presence, UsesTheToolsAddressesAndAsksAgainAfterAMinute) {
  ASSERT_TRUE(set_key_blocking(*engine_, kKey));
  PresenceState state;
  state.next_refresh = engine_->now();
  presence_pass(*engine_, state);
  EXPECT_EQ(state.tailscale_ips, std::vector<Ipv4>{*parse_ipv4("100.101.1.1")});
  EXPECT_EQ(state.next_refresh, engine_->now() + 60s);

  // Garbage from now on; not asked again before the minute is over.
  ::setenv("FAKE_TAILSCALE_GARBAGE", "1", 1);
  clock_.advance(59s);
  presence_pass(*engine_, state);
  EXPECT_EQ(state.tailscale_ips.size(), 1u);
  clock_.advance(1s);
  presence_pass(*engine_, state);
  EXPECT_TRUE(state.tailscale_ips.empty());
  EXPECT_EQ(state.next_refresh, engine_->now() + 60s);
}

TEST_F(Presence, MissingToolIsAskedAgainAfterTenMinutes) {
  ASSERT_TRUE(set_key_blocking(*engine_, kKey));
  ::setenv("PATH", (tools_.path() / "empty").c_str(), 1);
  PresenceState state;
  state.tailscale_ips = {*parse_ipv4("100.64.0.1")};
  presence_pass(*engine_, state);
  EXPECT_TRUE(state.tailscale_ips.empty());
  EXPECT_EQ(state.next_refresh, engine_->now() + 600s);
}

TEST_F(Presence, ToolLeavingAChildOnThePipeDoesNotHoldThePass) {
  ASSERT_TRUE(set_key_blocking(*engine_, kKey));
  ::setenv("FAKE_TAILSCALE_ORPHAN", "30", 1);
  PresenceState state;
  auto start = std::chrono::steady_clock::now();
  presence_pass(*engine_, state, TailscaleOptions{"tailscale", 1000ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(state.tailscale_ips, std::vector<Ipv4>{*parse_ipv4("100.101.1.1")});
}

TEST_F(Presence, ReportsOnlyWhenTheOnlineSetChanges) {
  ASSERT_TRUE(update_settings(*engine_, [](Settings& s) {
    s.peers = {Peer{"b", "b", "linux", "", 0}, Peer{"a", "a", "linux", "", 0}};
  }));
  changed();
  ::setenv("PATH", (tools_.path() / "empty").c_str(), 1);
  PresenceState state;
  presence_pass(*engine_, state);  // nobody online, as before
  EXPECT_EQ(changed(), 0);

  engine_->lan_seen.lock()->emplace("a", LanSeen{clock_.now(), clock_.now()});
  clock_.advance(5s);
  engine_->lan_seen.lock()->emplace("b", LanSeen{clock_.now(), clock_.now()});
  presence_pass(*engine_, state);
  EXPECT_EQ(changed(), 1);
  EXPECT_EQ(state.last_online, (std::vector<std::string>{"a", "b"}));

  // The peer list is in pairing order (b, a); the comparison is sorted.
  clock_.advance(8s);
  presence_pass(*engine_, state);
  EXPECT_EQ(changed(), 0);

  clock_.advance(17s);  // "a" is 30 s old now, "b" 25 s
  presence_pass(*engine_, state);
  EXPECT_EQ(changed(), 1);
  EXPECT_EQ(state.last_online, std::vector<std::string>{"b"});
}

// A PeersChanged handler that throws is the program's fault, not the pass's:
// the pass ends normally (the thread that runs the passes lives on), and the
// next pass announces and reports as before.
TEST_F(Presence, AThrowingHandlerDoesNotEndThePasses) {
  ASSERT_TRUE(update_settings(*engine_, [](Settings& s) { s.peers = {Peer{"a", "a", "linux", "", 0}}; }));
  ::setenv("PATH", (tools_.path() / "empty").c_str(), 1);
  PresenceState state;
  presence_pass(*engine_, state);
  changed();
  {
    std::lock_guard lk(m_);
    throw_on_change_ = true;
  }
  engine_->lan_seen.lock()->emplace("a", LanSeen{clock_.now(), clock_.now()});
  EXPECT_NO_THROW(presence_pass(*engine_, state));
  EXPECT_EQ(changed(), 1);
  EXPECT_EQ(state.last_online, std::vector<std::string>{"a"});

  {
    std::lock_guard lk(m_);
    throw_on_change_ = false;
  }
  clock_.advance(31s);  // "a" is no longer online
  EXPECT_NO_THROW(presence_pass(*engine_, state));
  EXPECT_EQ(changed(), 1);
  EXPECT_TRUE(state.last_online.empty());
}

}  // namespace
}  // namespace brisvane
