// The page's "add_address" as the user runs it: the desktop's own setup,
// dispatcher and command body with a real engine in host 1 of a test bed,
// asking other hosts for a device with the same sync key. Host 2 runs an
// engine host with that key; other addresses stay silent or answer with
// another key.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/fake_shell.hpp"
#include "app/worker_pool.hpp"
#include "engine/api.hpp"
#include "support/engine_host/host_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed/testbed.hpp"

namespace brisvane::desktop {
namespace {

using namespace std::chrono_literals;
using engine_host::cmd;
using engine_host::kSharedKey;
using testbed::TestBed;

constexpr std::string_view kOtherKey = "ZZZZ-YYYY-XXXX";

// The desktop of host 1: what setup made, the pool its blocking commands run
// on; the usage features the commands recorded are in its usage data.
struct HostedDesktop {
  testing::Desktop desktop;
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<Dispatcher> dispatcher;

  Engine& engine() { return *desktop.app().engine; }
  // The features recorded in the usage data since the last call, in order.
  std::vector<std::string> features_taken() {
    std::vector<std::string> out;
    auto g = desktop.app().analytics->lock();
    for (const Event& e : g->stored.queue)
      if (e.name == "feature_used") out.push_back(e.props.at("feature").get<std::string>());
    g->stored.queue.clear();
    return out;
  }
};

// The engine's threads run until the process ends, as in the program, and
// call back into the desktop; so the desktop is never taken down either.
// Kept here, it stays reachable for the leak checker.
std::vector<HostedDesktop*>& kept_desktops() {
  static auto* kept = new std::vector<HostedDesktop*>;
  return *kept;
}

class AddAddress : public engine_host::HostFixture<> {
 protected:
  // Takes away every way host i has to reach the others but its own
  // address: a /32 address (no directed broadcast) and no default route (no
  // 255.255.255.255), with a route to the bed's addresses. Hosts set up so
  // meet only when one is asked for by address.
  void isolate(int i) {
    const std::string me = format_ipv4(TestBed::address(i));
    for (std::vector<std::string> args : {std::vector<std::string>{"route", "del", "default"},
                                          {"addr", "del", me + "/24", "dev", "eth0"},
                                          {"addr", "add", me + "/32", "dev", "eth0"},
                                          {"route", "replace", "10.77.0.0/24", "dev", "eth0"}}) {
      std::vector<std::string> argv = {testbed::script_path().string(), "exec", bed_->name(), std::to_string(i),
                                       "ip"};
      argv.insert(argv.end(), args.begin(), args.end());
      auto rc = testbed::run_command(argv);
      ASSERT_TRUE(rc.has_value());
      ASSERT_EQ(*rc, 0) << "ip command failed in host " << i;
    }
  }

  // An engine host in host i on an empty data directory, with `key` set.
  void start_engine_host(int i, std::string_view key) {
    slot(i).dir = std::make_unique<brisvane::testing::TempDir>();
    launch(i, slot(i).dir->path());
    set_key(i, key);
  }

  // The desktop in host 1: the real setup with the real network start, and
  // the pool made there too, so every thread of the program (the engine's
  // and the pool's) lives in that host.
  void start_desktop() {
    auto* hosted = new HostedDesktop;
    kept_desktops().push_back(hosted);
    desk_ = hosted;
    // With the consent given, so the commands' feature events are kept.
    hosted->desktop.consent_on_file();
    SetupInput in = hosted->desktop.input();
    in.start_network = [](const std::shared_ptr<Engine>& engine) { return start_engine(engine); };
    auto running = bed_->in_host(1, [&] {
      hosted->pool = std::make_unique<WorkerPool>(4);
      return setup_app(std::move(in));
    });
    ASSERT_TRUE(running.has_value()) << running.error().text;
    hosted->desktop.running = std::move(*running);
    hosted->dispatcher = std::make_unique<Dispatcher>(hosted->desktop.running->app, *hosted->pool);
    // The start may not fail quietly: a failed listen is an error entry.
    for (const Entry& e : history_snapshot(desk_->engine())) ASSERT_NE(e.kind, "error") << e.text;
  }

  // Invokes a command as the page does; the answer's JSON text, or "error: "
  // and the text the page shows.
  std::future<std::string> call(std::string_view name, const Json& args) {
    auto promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = promise->get_future();
    bool handled = desk_->dispatcher->invoke(name, args, [promise](CommandAnswer a) {
      promise->set_value(a ? a->dump() : "error: " + a.error());
    });
    if (!handled) promise->set_value("not handled");
    return answer;
  }
  std::string answer(std::string_view name, const Json& args) {
    std::future<std::string> f = call(name, args);
    if (f.wait_for(60s) != std::future_status::ready) return "no answer";
    return f.get();
  }

  // Whether host 1's desktop lists `id` as online at `ip`.
  bool desktop_sees(const std::string& id, const std::string& ip) {
    for (const PeerView& p : peers_snapshot(desk_->engine()))
      if (p.id == id) return p.online && p.ip == ip;
    return false;
  }

  HostedDesktop* desk_ = nullptr;
};

TEST_F(AddAddress, FindsTheEngineAtThatAddressAndPairsBothWays) {
  make_bed(2);
  isolate(1);
  isolate(2);
  start_engine_host(2, kSharedKey);
  start_desktop();
  ASSERT_EQ(answer("set_key", {{"key", kSharedKey}}), "null");
  ASSERT_TRUE(peers_snapshot(desk_->engine()).empty()) << "met without the probe: the test shows nothing";
  ASSERT_TRUE(ask(2, cmd("peers"))["peers"].empty()) << "met without the probe: the test shows nothing";
  (void)desk_->features_taken();

  // The field's text as typed, blanks and all.
  EXPECT_EQ(answer("add_address", {{"address", " \t10.77.0.2  "}}), "null");
  EXPECT_TRUE(desktop_sees(host(2).id, "10.77.0.2"));
  EXPECT_EQ(desk_->features_taken(), std::vector<std::string>{"device_added_by_ip"});
  // The device is paired, stored, and knows this one in turn.
  const Settings stored = settings_snapshot(desk_->engine());
  ASSERT_EQ(stored.peers.size(), 1u);
  EXPECT_EQ(stored.peers[0].id, host(2).id);
  EXPECT_EQ(stored.peers[0].port, host(2).tcp_port);
  const std::string my_id = settings_snapshot(desk_->engine()).device_id;
  EXPECT_TRUE(eventually([&] { return online_at(2, my_id, "10.77.0.1"); }, 5s));
  // The page's own view of it.
  Json snapshot = Json::parse(answer("snapshot", Json::object()));
  ASSERT_EQ(snapshot["peers"].size(), 1u) << snapshot.dump();
  EXPECT_EQ(snapshot["peers"][0]["id"], host(2).id);

  // Asked again for a device it already has: found at once.
  EXPECT_EQ(answer("add_address", {{"address", "10.77.0.2"}}), "null");
  EXPECT_EQ(desk_->features_taken(), std::vector<std::string>{"device_added_by_ip"});
}

// Nothing listens at .9, and host 3 runs an engine with another key: it
// hears the hello but does not answer it. Both give the not-found text,
// after all the attempts, while a probe of host 2 started later is answered
// in the meantime.
TEST_F(AddAddress, SilentAddressAndAnotherKeyGiveTheNotFoundText) {
  make_bed(3);
  for (int i : {1, 2, 3}) isolate(i);
  start_engine_host(2, kSharedKey);
  start_engine_host(3, kOtherKey);
  start_desktop();
  ASSERT_EQ(answer("set_key", {{"key", kSharedKey}}), "null");
  (void)desk_->features_taken();

  const auto t0 = std::chrono::steady_clock::now();
  std::future<std::string> silent = call("add_address", {{"address", "10.77.0.9 "}});
  std::future<std::string> other_key = call("add_address", {{"address", "10.77.0.3"}});
  std::future<std::string> found = call("add_address", {{"address", "10.77.0.2"}});
  ASSERT_EQ(found.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(found.get(), "null");
  EXPECT_EQ(silent.wait_for(0s), std::future_status::timeout) << "the silent probe ended before the found one";
  ASSERT_EQ(silent.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(silent.get(), "error: No Brisvane with your sync key answered at 10.77.0.9.");
  ASSERT_EQ(other_key.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(other_key.get(), "error: No Brisvane with your sync key answered at 10.77.0.3.");
  // Six attempts half a second apart.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);

  // Only the device that answered was added and counted.
  EXPECT_EQ(desk_->features_taken(), std::vector<std::string>{"device_added_by_ip"});
  const Settings stored = settings_snapshot(desk_->engine());
  ASSERT_EQ(stored.peers.size(), 1u);
  EXPECT_EQ(stored.peers[0].id, host(2).id);
  // Host 3 did hear the hello: it notes a device with another key.
  EXPECT_TRUE(eventually([&] { return history_count_prefix(3, "Found \"") == 1; }, 5s));
}

}  // namespace
}  // namespace brisvane::desktop
