// The fixture of the relay suite: a test bed whose host 1 runs the stand-in
// relay service and every engine host. There the relay on loopback is the
// engines' only path to each other: they use distinct port bases and nobody
// listens on the discovery port 47820, so LAN hellos reach no one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypto.hpp"
#include "lib/hex.hpp"
#include "lib/json.hpp"
#include "relay/credentials.hpp"
#include "relay/seal.hpp"
#include "relay/session_rules.hpp"
#include "settings.hpp"
#include "support/engine_host/client.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed/testbed.hpp"

namespace brisvane::relay_net {

using namespace std::chrono_literals;
using engine_host::EngineHostClient;
using Env = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kLongKey = "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345";
// Every relay timing rule runs 50 times faster: 200 s of silence take 4 s.
inline constexpr std::string_view kTimeScale = "0.02";

inline Json cmd(std::string_view name) { return Json{{"cmd", name}}; }

inline std::filesystem::path stand_in_script() {
  const char* dir = std::getenv("BRISVANE_TEST_SOURCE_DIR");
  return std::filesystem::path(dir ? dir : ".") / "tests/support/relay_stand_in/relay_stand_in.py";
}

// A test CA, a server certificate for localhost and 127.0.0.1 signed by it,
// and an unrelated self-signed CA, made with the openssl tool.
struct TestCerts {
  std::filesystem::path ca, other_ca, cert, key;

  static std::optional<TestCerts> make(const std::filesystem::path& dir) {
    TestCerts c{dir / "ca.pem", dir / "other-ca.pem", dir / "server.pem", dir / "server.key"};
    const std::string d = dir.string();
    const std::string script =
        "set -e; cd '" + d + "'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj '/CN=Brisvane test CA' -addext 'basicConstraints=critical,CA:TRUE' "
        "-addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key "
        "-out other-ca.pem -days 2 -subj '/CN=Unrelated CA' 2>/dev/null; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=localhost' 2>/dev/null; "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
        "keyUsage=critical,digitalSignature\\nextendedKeyUsage=serverAuth\\n' > server.ext; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile server.ext 2>/dev/null";
    if (std::system(("bash -c \"" + script + "\"").c_str()) != 0) return std::nullopt;
    return c;
  }
};

struct RelayEngine {
  std::unique_ptr<testing::TempDir> dir;
  std::optional<EngineHostClient> client;
  std::string id;
  std::string name;
};

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::in_isolated_netns()) GTEST_SKIP() << "needs scripts/in-netns (BRISVANE_IN_NETNS=1)";
    ASSERT_TRUE(std::filesystem::exists(engine_host::host_binary()));
    auto bed = testbed::TestBed::create(2);
    ASSERT_TRUE(bed.has_value()) << bed.error().text;
    bed_ = std::move(*bed);
  }

  // Starts the stand-in in host 1; with TLS when `certs` are given.
  void start_relay(const TestCerts* certs = nullptr) {
    std::vector<std::string> argv{"/usr/bin/python3", stand_in_script().string()};
    if (certs) {
      argv.insert(argv.end(), {"--cert", certs->cert.string(), "--key", certs->key.string()});
    }
    auto p = bed_->start(1, argv);
    ASSERT_TRUE(p.has_value()) << p.error().text;
    relay_.emplace(*p);
    auto ready = relay_->wait_start();
    ASSERT_TRUE(ready.has_value() && ready->value("event", "") == "ready") << "the stand-in did not start";
    base_url_ = ready->value("base_url", "");
  }

  // Starts engine host `n` (0, 1, 2…) in host 1 with a long key, logged in
  // to the stand-in, and waits for it to be ready.
  void start_engine(std::size_t n, Env extra = {}, std::string key = std::string(kLongKey)) {
    if (engines_.size() <= n) engines_.resize(n + 1);
    RelayEngine& e = engines_[n];
    if (!e.dir) e.dir = std::make_unique<testing::TempDir>();
    e.name = "Relay" + std::to_string(n);
    const auto data = e.dir->path() / "data";
    std::filesystem::create_directories(e.dir->path() / "downloads");
    std::filesystem::create_directories(data);
    if (!std::filesystem::exists(data / "settings.json")) {
      Settings settings = default_settings();
      settings.device_name = e.name;
      settings.sync_key = key;
      settings.download_folder = (e.dir->path() / "downloads").string();
      testing::write_bytes(data / "settings.json", serialize_settings(settings));
    }
    Env env{{"BRISVANE_PORT_BASE", std::to_string(48100 + 10 * n)},
            {"BRISVANE_TEST_RELAY_URL", base_url_},
            {"BRISVANE_TEST_TIME_SCALE", std::string(kTimeScale)},
            {"PATH", "/usr/bin:/bin"}};
    env.insert(env.end(), extra.begin(), extra.end());
    auto c = EngineHostClient::start(*bed_, 1, data, env);
    ASSERT_TRUE(c.has_value()) << c.error().text;
    e.client.emplace(std::move(*c));
    auto ready = e.client->wait_start();
    ASSERT_TRUE(ready.has_value() && ready->value("event", "") == "ready") << "engine " << n << " did not start";
    e.id = ready->value("device_id", "");
  }

  void stop_engine(std::size_t n) {
    (void)engines_[n].client->command(cmd("quit"), 5s);
    (void)engines_[n].client->process().wait_exit(5s);
  }

  Json ask(std::size_t n, const Json& command) {
    auto a = engines_[n].client->command(command, 10s);
    EXPECT_TRUE(a.has_value()) << "no answer from engine " << n;
    return a ? *a : Json::object();
  }
  Json relay_cmd(const Json& command) {
    auto a = relay_->command(command, 10s);
    EXPECT_TRUE(a.has_value() && a->value("ok", false)) << (a ? a->dump() : "no answer") << " to " << command.dump();
    return a ? *a : Json::object();
  }
  std::string status(std::size_t n) { return ask(n, cmd("relay_status")).value("status", ""); }

  std::optional<Json> peer(std::size_t n, const std::string& id) {
    const Json answer = ask(n, cmd("peers"));  // kept: the loop reads into it
    for (const Json& p : answer["peers"])
      if (p.value("id", "") == id) return p;
    return std::nullopt;
  }
  bool sees_online(std::size_t n, std::size_t other) {
    auto p = peer(n, engines_[other].id);
    return p && p->value("online", false);
  }
  std::vector<std::string> history(std::size_t n) {
    std::vector<std::string> out;
    const Json answer = ask(n, cmd("history"));
    for (const Json& e : answer["entries"]) out.push_back(e.value("text", ""));
    return out;
  }

  // The stand-in's next event matching `match` within `timeout`.
  std::optional<Json> relay_event(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout) {
    return relay_->wait_event(match, timeout);
  }
  static std::function<bool(const Json&)> event_is(std::string name, std::string device = "") {
    return [name, device](const Json& e) {
      return e.value("event", "") == name && (device.empty() || e.value("device", "") == device);
    };
  }

  static bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (cond()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Both engines list each other as paired and online through the relay.
  void expect_paired(std::size_t a, std::size_t b) {
    ASSERT_TRUE(eventually([&] { return sees_online(a, b) && sees_online(b, a); }, 15s))
        << engines_[a].id << " " << engines_[b].id << " " << ask(a, cmd("peers")).dump() << "\n"
        << ask(b, cmd("peers")).dump() << "\nstatus " << status(a) << " / " << status(b);
  }

  // Folders first: they must outlive the bed, which stops the processes.
  std::vector<RelayEngine> engines_;
  testing::TempDir certs_dir_;
  std::unique_ptr<testbed::TestBed> bed_;
  std::optional<EngineHostClient> relay_;
  std::string base_url_;
};

}  // namespace brisvane::relay_net
