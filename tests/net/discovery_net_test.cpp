// Discovery between real engines: each host of a TestBed runs
// brisvane-engine-host on the real ports (47820/47821), as users' devices do.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/discovery.hpp"
#include "engine/engine.hpp"
#include "proto/hello.hpp"
#include "engine/presence.hpp"
#include "engine/state.hpp"
#include "lib/keys.hpp"
#include "paths.hpp"
#include "support/engine_host/client.hpp"
#include "support/engine_host/host_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed/testbed.hpp"

namespace brisvane {
namespace {

using namespace std::chrono_literals;
using engine_host::cmd;
using engine_host::EngineHostClient;
using testbed::TestBed;
using testing::TempDir;

constexpr std::string_view kKey = engine_host::kSharedKey;
constexpr std::string_view kOtherKey = "ZZZZ-YYYY-XXXX";

class EngineHosts : public engine_host::HostFixture<> {
 protected:
  // Runs `ip ARGS..` in host i.
  void ip_in(int i, std::vector<std::string> args) {
    std::vector<std::string> argv = {testbed::script_path().string(), "exec", bed_->name(), std::to_string(i), "ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto rc = testbed::run_command(argv);
    ASSERT_TRUE(rc.has_value());
    ASSERT_EQ(*rc, 0) << "ip command failed in host " << i;
  }

  // Starts the engine host in host i on an empty data directory and waits
  // until it is ready.
  void start(int i, Env env = {}) {
    slot(i).dir = std::make_unique<TempDir>();
    launch(i, slot(i).dir->path(), std::move(env));
  }
};

TEST_F(EngineHosts, SameKeyPairWithinOneHelloRound) {
  make_bed(2);
  start(1);
  start(2);
  set_key(1, engine_host::kSharedKey);
  set_key(2, engine_host::kSharedKey);
  // Setting the key announces at once and the other side answers: well within
  // the 8 seconds between regular hellos. The clock starts after the keys are
  // set, so the key derivation (slow in sanitizer builds) is not counted.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return online_at(1, host(2).id, "10.77.0.2") && online_at(2, host(1).id, "10.77.0.1"); },
                         8s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);

  for (auto [me, other] : {std::pair{1, 2}, std::pair{2, 1}}) {
    auto p = stored_peer(me, host(other).id);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ((*p)["Ip"], "10.77.0." + std::to_string(other));
    EXPECT_EQ((*p)["Port"], host(other).tcp_port);
    EXPECT_EQ((*p)["Platform"], "linux");
    auto texts = history_texts(me);
    std::string name = (*p)["Name"].get<std::string>();
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "Paired with " + name + " (linux, 10.77.0." + std::to_string(other) + ")"),
              1);
  }
}

TEST_F(EngineHosts, MovedPortBaseChangesOnlyTheLocalPorts) {
  make_bed(2);
  start(1);
  start(2, {{"BRISVANE_PORT_BASE", "47830"}});
  EXPECT_EQ(host(2).tcp_port, 47831);
  set_key(1, kKey);
  set_key(2, kKey);
  // Host 2 sends to 47820, so host 1 hears it and learns port 47831 ...
  ASSERT_TRUE(eventually([&] { return online_at(1, host(2).id, "10.77.0.2"); }, 8s));
  EXPECT_EQ((*stored_peer(1, host(2).id))["Port"], 47831);
  // ... but everything sent to host 2 goes to 47820, where it does not listen.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(peer_view(2, host(1).id).has_value());
}

TEST_F(EngineHosts, HostWithAnotherKeyIsNotedOnce) {
  make_bed(3);
  start(1);
  start(2);
  start(3);
  pair(1, 2);
  // Each key change on host 3 announces; host 1 hears every one of them.
  for (int i = 0; i < 3; ++i) set_key(3, kOtherKey);
  const Json settings3 = ask(3, cmd("settings"))["settings"];
  std::string name3 = settings3["DeviceName"].get<std::string>();
  // The host's output is kept with the test results: no key in it.
  EXPECT_EQ(settings3["SyncKey"], "(hidden)");
  const std::string found = "Found \"" + name3 + "\" at 10.77.0.3, but it uses a different sync key.";
  ASSERT_TRUE(eventually(
      [&] {
        auto t = history_texts(1);
        return std::count(t.begin(), t.end(), found) >= 1;
      },
      5s));
  std::this_thread::sleep_for(1s);  // the later hellos of host 3 arrive too
  for (int me : {1, 2}) {
    auto texts = history_texts(me);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), found), 1) << "host " << me;
    EXPECT_FALSE(peer_view(me, host(3).id).has_value());
  }
}

// Two hosts that cannot send broadcasts at all: a /32 address (no directed
// broadcast) and no default route (255.255.255.255 is unreachable), with a
// route to the other host's address only. They are like two devices on
// different networks that reach each other by address alone, so nothing but
// the probe can make them meet.
TEST_F(EngineHosts, ProbeOfAnAddressPairsIt) {
  make_bed(2);
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    std::string me = "10.77.0." + std::to_string(i);
    ip_in(i, {"route", "del", "default"});
    ip_in(i, {"addr", "del", me + "/24", "dev", "eth0"});
    ip_in(i, {"addr", "add", me + "/32", "dev", "eth0"});
    ip_in(i, {"route", "replace", "10.77.0.0/24", "dev", "eth0"});
  }
  start(1);
  start(2);
  set_key(1, kKey);
  set_key(2, kKey);
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(ask(1, cmd("peers"))["peers"].empty()) << "met without the probe: the test shows nothing";

  auto t0 = std::chrono::steady_clock::now();
  auto answer = ask(1, Json{{"cmd", "probe"}, {"address", "10.77.0.2"}});
  EXPECT_EQ(answer.value("found", false), true) << answer.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // within the first attempts
  EXPECT_TRUE(online_at(1, host(2).id, "10.77.0.2"));
  EXPECT_TRUE(online_at(2, host(1).id, "10.77.0.1"));

  // A silent address: false after the six attempts, about three seconds.
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(1, Json{{"cmd", "probe"}, {"address", "10.77.0.9"}}).value("found", true), false);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
  auto bad = client(1).command(Json{{"cmd", "probe"}, {"address", "10.77.0"}});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->value("ok", true), false);
}

TEST_F(EngineHosts, StoppedHostGoesOfflineAfterThirtySeconds) {
  make_bed(2);
  start(1);
  start(2);
  pair(1, 2);
  (void)client(1).drain_events(0ms);
  client(2).process().stop();
  auto stopped = std::chrono::steady_clock::now();

  // Its last hello was at most one beat (8 s) before it stopped.
  ASSERT_TRUE(eventually([&] { return !peer_view(1, host(2).id)->value("online", true); }, 40s));
  auto offline_after = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(offline_after, 21s);
  EXPECT_LE(offline_after, 32s);
  // The presence loop reports it within its next pass.
  auto ev = client(1).wait_event([](const Json& e) { return e.value("event", "") == "PeersChanged"; }, 9s);
  EXPECT_TRUE(ev.has_value());
  EXPECT_TRUE(stored_peer(1, host(2).id).has_value()) << "offline devices stay paired";
}

TEST_F(EngineHosts, ReplayedOldHelloChangesNothing) {
  make_bed(3);
  start(1);
  start(2);
  start(3);
  pair(1, 2);
  const Json before = ask(1, cmd("settings"))["settings"]["Peers"];
  const std::string name2 = (*stored_peer(1, host(2).id))["Name"].get<std::string>();

  // Host 3 has no key of its own; it sends hellos of host 2, signed with the
  // shared key, from its own address.
  auto tx = bed_->in_host(3, [] { return bind_udp(0); });
  ASSERT_TRUE(tx.has_value()) << tx.error().text;
  const Keys keys = derive_keys(kKey);
  auto send_as_2 = [&](std::uint64_t ts) {
    std::string bytes;
    ASSERT_TRUE(serialize_hello(hello_new(keys, kHelloKindHello, host(2).id, name2, host(2).tcp_port, ts), bytes));
    ASSERT_TRUE(send_datagram(tx->get(), as_bytes(bytes), TestBed::address(1), kDiscoveryPort));
  };
  send_as_2(now_ms() - 20 * 60 * 1000);  // captured 20 minutes ago
  send_as_2(now_ms() - 60 * 1000);       // within the window, older than host 2's last hello
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ask(1, cmd("settings"))["settings"]["Peers"], before);
  EXPECT_TRUE(online_at(1, host(2).id, "10.77.0.2"));

  // The same with a current time stamp does move it: the check above would
  // have seen a change.
  send_as_2(now_ms() + 1000);
  EXPECT_TRUE(eventually([&] { return (*stored_peer(1, host(2).id))["Ip"] == "10.77.0.3"; }, 2s));
}

TEST_F(EngineHosts, SecondEngineOnTheSameHostFailsToBind) {
  make_bed(2);
  start(1);
  TempDir other;
  auto second = EngineHostClient::start(*bed_, 1, other.path());
  ASSERT_TRUE(second.has_value());
  auto line = second->wait_start();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->value("event", ""), "start_failed");
  EXPECT_NE(line->value("error", "").find("in use"), std::string::npos) << line->dump();
  auto code = second->process().wait_exit(5s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  // The first one is unharmed.
  EXPECT_EQ(ask(1, cmd("peers")).value("ok", false), true);
}

// The presence pass sends its hello to the addresses the Tailscale tool
// printed: host 2 holds 100.64.0.2, which only a unicast reaches.
TEST_F(EngineHosts, PresencePassAnnouncesToTailscaleAddresses) {
  make_bed(2);
  ip_in(2, {"addr", "add", "100.64.0.2/32", "dev", "eth0"});
  ip_in(1, {"route", "add", "100.64.0.0/10", "dev", "eth0"});

  TempDir tools;
  std::filesystem::create_directory(tools.path() / "bin");
  const char* src = std::getenv("BRISVANE_TEST_SOURCE_DIR");
  std::filesystem::create_symlink(std::filesystem::path(src ? src : ".") / "tests/support/fake-tailscale",
                                  tools.path() / "bin" / "tailscale");
  std::ofstream(tools.path() / "status.json")
      << R"({"Self":{"UserID":5},"Peer":{"x":{"UserID":5,"Online":true,"TailscaleIPs":["100.64.0.2"]}}})";
  ::setenv("FAKE_TAILSCALE_FILE", (tools.path() / "status.json").c_str(), 1);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", ((tools.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

  // Bound to that address only, so broadcasts do not reach this socket.
  auto rx = bed_->in_host(2, [] {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage sa = make_sockaddr(*parse_ipv4("100.64.0.2"), kDiscoveryPort);
    if (fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sockaddr_in)) != 0) fd.reset();
    return fd;
  });
  ASSERT_TRUE(rx);

  TempDir data;
  auto engine = engine_new(data.path(), {});
  ASSERT_TRUE(set_key_blocking(*engine, kKey));
  auto udp = bed_->in_host(1, [] { return bind_udp(0); });
  ASSERT_TRUE(udp.has_value());
  *engine->udp_socket.lock() = std::move(*udp);

  PresenceState state;
  presence_pass(*engine, state);
  EXPECT_EQ(state.tailscale_ips, std::vector<Ipv4>{*parse_ipv4("100.64.0.2")});
  auto ready = wait_readable(rx.get(), 2s);
  ASSERT_TRUE(ready.has_value() && *ready) << "no hello at the Tailscale address";
  std::array<std::uint8_t, 4096> buf{};
  auto d = receive_datagram(rx.get(), buf);
  ASSERT_TRUE(d.has_value());
  auto h = deserialize_hello(ByteSpan(buf.data(), d->size));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->id, settings_snapshot(*engine).device_id);
  EXPECT_EQ(h->kind, "hello");
}

}  // namespace
}  // namespace brisvane
