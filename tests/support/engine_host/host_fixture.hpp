// A GoogleTest fixture for tests that run brisvane-engine-host in the hosts
// of a TestBed: the bed, one slot per host, and the commands and queries the
// multi-host tests ask of their engines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/json.hpp"
#include "support/engine_host/client.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed/testbed.hpp"

namespace brisvane::engine_host {

// The sync key that pair() gives both hosts.
inline constexpr std::string_view kSharedKey = "ABCD-EFGH-JKLM";

// A command without arguments, e.g. cmd("peers").
inline Json cmd(std::string_view name) { return Json{{"cmd", name}}; }

// One host of the bed: the temporary folder its data directory lies in, its
// client, and what its "ready" line said.
struct HostSlot {
  std::unique_ptr<brisvane::testing::TempDir> dir;
  std::optional<EngineHostClient> client;
  std::string id;
  std::uint16_t tcp_port = 0;
};

// `Host` is HostSlot or a struct derived from it with what a test keeps more
// per host.
template <class Host = HostSlot>
class HostFixture : public ::testing::Test {
 protected:
  using Env = std::vector<std::pair<std::string, std::string>>;

  void SetUp() override {
    if (!testbed::in_isolated_netns()) GTEST_SKIP() << "needs scripts/in-netns (BRISVANE_IN_NETNS=1)";
    ASSERT_TRUE(std::filesystem::exists(host_binary())) << host_binary();
  }

  void make_bed(int n) {
    auto bed = testbed::TestBed::create(n);
    ASSERT_TRUE(bed.has_value()) << bed.error().text;
    bed_ = std::move(*bed);
    hosts_.resize(static_cast<std::size_t>(n) + 1);
  }

  // Starts the engine host in host i on `data_dir` (inside slot(i).dir, which
  // the caller made) and waits until it is ready.
  void launch(int i, const std::filesystem::path& data_dir, Env env = {}) {
    Host& h = slot(i);
    auto c = EngineHostClient::start(*bed_, i, data_dir, std::move(env));
    ASSERT_TRUE(c.has_value()) << c.error().text;
    h.client.emplace(std::move(*c));
    auto ready = h.client->wait_start();
    ASSERT_TRUE(ready.has_value()) << "host " << i << " did not start";
    ASSERT_EQ(ready->value("event", ""), "ready") << ready->dump();
    h.id = ready->value("device_id", "");
    h.tcp_port = ready->value("tcp_port", std::uint16_t{0});
  }

  Host& slot(int i) { return hosts_[static_cast<std::size_t>(i)]; }
  const Host& host(int i) { return hosts_[static_cast<std::size_t>(i)]; }
  EngineHostClient& client(int i) { return *slot(i).client; }

  // The answer of host i to `command`; a missing answer or one with `ok`
  // false fails the test (and gives an empty object).
  Json ask(int i, const Json& command, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto a = client(i).command(command, timeout);
    EXPECT_TRUE(a.has_value()) << "no answer from host " << i << " to " << command.dump().substr(0, 200);
    if (!a) return Json::object();
    EXPECT_EQ(a->value("ok", false), true) << a->dump();
    return *a;
  }
  void set_key(int i, std::string_view key) { ask(i, Json{{"cmd", "set_key"}, {"key", key}}); }

  // The peer view of `id` in host i's list, or nothing.
  std::optional<Json> peer_view(int i, const std::string& id) {
    const Json answer = ask(i, cmd("peers"));
    for (const Json& p : answer["peers"])
      if (p.value("id", "") == id) return p;
    return std::nullopt;
  }
  // The settings record's Peers entry of `id` in host i, or nothing.
  std::optional<Json> stored_peer(int i, const std::string& id) {
    const Json answer = ask(i, cmd("settings"));
    for (const Json& p : answer["settings"]["Peers"])
      if (p.value("Id", "") == id) return p;
    return std::nullopt;
  }
  bool online_at(int i, const std::string& id, const std::string& ip) {
    auto v = peer_view(i, id);
    return v && v->value("online", false) && v->value("ip", "") == ip;
  }

  // Host i's history texts, newest first.
  std::vector<std::string> history_texts(int i) {
    std::vector<std::string> out;
    const Json answer = ask(i, cmd("history"));
    for (const Json& e : answer["entries"]) out.push_back(e.value("text", ""));
    return out;
  }
  std::size_t history_count(int i, std::string_view text) {
    auto t = history_texts(i);
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), text));
  }
  std::size_t history_count_prefix(int i, std::string_view prefix) {
    auto t = history_texts(i);
    return static_cast<std::size_t>(
        std::count_if(t.begin(), t.end(), [&](const std::string& s) { return s.starts_with(prefix); }));
  }

  // Matches the events named `name`, for EngineHostClient::wait_event.
  static auto is_event(std::string name) {
    return [name](const Json& e) { return e.value("event", "") == name; };
  }

  // Polls `cond` every 100 ms until it holds or `timeout` runs out.
  static bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (cond()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Sets kSharedKey on hosts a and b and waits until each sees the other
  // online at its address.
  void pair(int a, int b) {
    set_key(a, kSharedKey);
    set_key(b, kSharedKey);
    const std::string ip_a = "10.77.0." + std::to_string(a), ip_b = "10.77.0." + std::to_string(b);
    ASSERT_TRUE(eventually([&] { return online_at(a, host(b).id, ip_b) && online_at(b, host(a).id, ip_a); },
                           std::chrono::seconds(8)))
        << ask(a, cmd("peers")).dump() << "\n"
        << ask(b, cmd("peers")).dump();
  }

  // The hosts' folders outlive the bed: the bed stops the engine hosts when
  // it goes, and a host still running could write into a removed folder.
  std::vector<Host> hosts_;
  std::unique_ptr<testbed::TestBed> bed_;
};

}  // namespace brisvane::engine_host
