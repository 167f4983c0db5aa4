// The test side of the usage-data stand-in (usage_stand_in.py): starts it in
// the calling process's network namespace (tests run inside scripts/in-netns),
// scripts its answers and reads the requests it saw, in order.
#pragma once

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.hpp"
#include "support/testbed/testbed.hpp"

namespace brisvane::testing {

class UsageStandIn {
 public:
  static std::filesystem::path script() {
    const char* src = std::getenv("BRISVANE_TEST_SOURCE_DIR");
    return std::filesystem::path(src ? src : ".") /
           "tests/support/usage_stand_in/usage_stand_in.py";
  }

  // Starts the service (extra arguments: --cert FILE --key FILE for HTTPS) and
  // waits for its port.
  static Result<std::unique_ptr<UsageStandIn>> start(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", script().string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    auto spawned = testbed::detail::spawn(argv, {}, true);
    if (!spawned) return std::unexpected(spawned.error());
    std::unique_ptr<UsageStandIn> s(new UsageStandIn(std::move(*spawned)));
    auto ready = s->next_line(std::chrono::seconds(20));
    if (!ready || !ready->contains("port") || !(*ready)["port"].is_number_integer() ||
        !ready->contains("scheme") || !(*ready)["scheme"].is_string())
      return fail(IoKind::Other, "the usage stand-in did not start");
    s->port_ = (*ready)["port"].get<int>();
    s->scheme_ = (*ready)["scheme"].get_ref<const std::string&>();
    return s;
  }

  ~UsageStandIn() {
    (void)process_.write_line(R"({"cmd":"quit"})");
    (void)process_.wait_exit(std::chrono::seconds(5));
    process_.stop();
  }

  int port() const { return port_; }
  std::string base_url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

  // Sends one command; its answer (request events read meanwhile are kept).
  std::optional<Json> command(const Json& cmd,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!process_.write_line(dump_json(cmd))) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto line = next_line(left(deadline));
      if (!line) return std::nullopt;
      if (line->contains("cmd")) return line;
      requests_.push_back(std::move(*line));
    }
  }

  // Appends scripted answers for `path`: {"status":N[,"retry_after":"..."]
  // [,"headers":{...}]}, {"close":true}, {"stall":seconds}.
  bool script(const std::string& path, const Json& answers) {
    auto a = command({{"cmd", "script"}, {"path", path}, {"answers", answers}});
    return a && a->contains("ok") && (*a)["ok"] == true;
  }

  // Makes the service know `install_id` as opted in (or out).
  bool set_consent(const std::string& install_id, const std::string& state) {
    auto a = command({{"cmd", "set_consent"}, {"install_id", install_id}, {"state", state}});
    return a && a->contains("ok") && (*a)["ok"] == true;
  }

  // The next request the service answered (or closed), within `timeout`.
  std::optional<Json> next_request(std::chrono::milliseconds timeout) {
    if (!requests_.empty()) {
      Json r = std::move(requests_.front());
      requests_.pop_front();
      return r;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto line = next_line(left(deadline));
      if (!line) return std::nullopt;
      if (auto e = line->find("event"); e != line->end() && *e == "request") return line;
    }
  }

  // "in"/"out" for a consent request, else the number of events, with the
  // status after a colon: "in:200", "50:200", "3:409".
  static std::string summary(const Json& r) {
    std::string what = "?";
    auto body = r.find("body");
    if (body != r.end() && body->is_object()) {
      if (auto state = body->find("state"); state != body->end() && state->is_string()) {
        what = state->get_ref<const std::string&>();
      } else if (auto events = body->find("events"); events != body->end() && events->is_array()) {
        what = std::to_string(events->size());
      }
    }
    auto status = r.find("status");
    const bool answered = status != r.end() && status->is_number_integer();
    return what + ":" + (answered ? std::to_string(status->get<int>()) : std::string("none"));
  }

 private:
  explicit UsageStandIn(testbed::detail::Spawned s) : process_(std::move(s)) {}

  static std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  }

  std::optional<Json> next_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto line = process_.read_line(left(deadline));
      if (!line) return std::nullopt;
      auto j = parse_json_strict(*line);
      if (j && j->is_object()) return j;
    }
  }

  testbed::HostProcess process_;
  std::deque<Json> requests_;
  int port_ = 0;
  std::string scheme_;
};

}  // namespace brisvane::testing
