// The test side of brisvane-engine-host: starts it in a host of a TestBed,
// sends commands and waits for their answers, keeping the event lines that
// arrive meanwhile.
#pragma once

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/json.hpp"
#include "support/testbed/testbed.hpp"

namespace brisvane::engine_host {

// ${BRISVANE_TEST_BINARY_DIR}/tests/support/engine_host/brisvane-engine-host
inline std::filesystem::path host_binary() {
  const char* dir = std::getenv("BRISVANE_TEST_BINARY_DIR");
  return std::filesystem::path(dir ? dir : ".") / "tests/support/engine_host/brisvane-engine-host";
}

class EngineHostClient {
 public:
  explicit EngineHostClient(testbed::HostProcess* process) : process_(process) {}

  // Starts the host in `host` of `bed` on `data_dir`, with `env` added.
  static Result<EngineHostClient> start(testbed::TestBed& bed, int host, const std::filesystem::path& data_dir,
                                        std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("BRISVANE_DATA_DIR", data_dir.string());
    auto p = bed.start(host, {host_binary().string()}, env);
    if (!p) return std::unexpected(p.error());
    return EngineHostClient(*p);
  }

  testbed::HostProcess& process() { return *process_; }

  // The next line that parses as a JSON object, or nothing within `timeout`.
  std::optional<Json> next_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = process_->read_line(left);
      if (!line) return std::nullopt;
      auto j = parse_json_strict(*line);
      if (j && j->is_object()) return j;
    }
  }

  // The "ready" or "start_failed" line (events before it are kept).
  std::optional<Json> wait_start(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_event([](const Json& e) { return e.value("event", "") == "ready" || e.value("event", "") == "start_failed"; },
                      timeout);
  }

  // Sends one command and returns its answer; event lines read meanwhile are
  // kept for wait_event.
  std::optional<Json> command(const Json& cmd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!process_->write_line(dump_json(cmd))) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = next_line(left);
      if (!line) return std::nullopt;
      if (line->contains("cmd")) return line;
      events_.push_back(std::move(*line));
    }
  }

  // The first event (kept or new) for which `match` is true; it and every
  // event before it are consumed.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout) {
    while (!events_.empty()) {
      Json e = std::move(events_.front());
      events_.pop_front();
      if (match(e)) return e;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = next_line(left);
      if (!line) return std::nullopt;
      if (match(*line)) return line;
    }
  }

  // Every event line kept so far, and those that arrive within `wait`.
  std::vector<Json> drain_events(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = next_line(left);
      if (!line) break;
      if (!line->contains("cmd")) events_.push_back(std::move(*line));
    }
    std::vector<Json> out(events_.begin(), events_.end());
    events_.clear();
    return out;
  }

 private:
  testbed::HostProcess* process_;
  std::deque<Json> events_;
};

}  // namespace brisvane::engine_host
