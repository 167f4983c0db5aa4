// A Shell that records: posted jobs wait in one queue until the test drains
// it (as the UI thread would), page messages and window requests are kept
// in order. Plus seams that record their calls, and a desktop built by the
// real setup on a temporary data directory with the network side faked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "lib/json.hpp"
#include "support/temp_dir.hpp"

namespace brisvane::desktop::testing {

class FakeShell final : public Shell {
 public:
  void post(std::function<void()> job) override {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(job));
    cv_.notify_all();
  }
  bool run_and_wait(std::function<void()> job, std::chrono::milliseconds) override {
    job();
    return true;
  }
  // As the real shell: an answer reaches only the page load that made its
  // call; events reach whichever page is shown.
  void deliver_to_page(const std::string& message, PageLoad page) override {
    if (page != kAnyPageLoad && page != shown_page) {
      dropped.push_back(message);
      return;
    }
    delivered.push_back(message);
  }
  void open_window() override { ++windows_opened; }
  void quit(int code) override { quit_code = code; }

  // Runs the queued jobs in order, as the UI thread does.
  void drain() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lk(m_);
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }
  // Waits until `count` jobs are queued (posted from other threads).
  bool wait_for_queued(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return queue_.size() >= count; });
  }
  // The delivered messages, parsed.
  std::vector<Json> messages() const {
    std::vector<Json> out;
    for (const std::string& m : delivered) out.push_back(Json::parse(m));
    return out;
  }

  std::vector<std::string> delivered;
  // Messages for a page load that was no longer shown.
  std::vector<std::string> dropped;
  // The page load the window shows now.
  PageLoad shown_page = 1;
  int windows_opened = 0;
  std::optional<int> quit_code;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// Seams that write their name into `calls` (from any thread).
struct SeamRecorder {
  std::mutex m;
  std::vector<std::string> calls;
  bool autostart_enabled = false;
  bool tray_host = false;
  bool clipboard_works = false;
  std::string write_error = "another app has the clipboard locked";  // when it does not work
  std::optional<std::string> clip_refusal;
  std::vector<std::string> clipboard_writes;  // "mime:data"

  void note(std::string call) {
    std::lock_guard lk(m);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> taken() {
    std::lock_guard lk(m);
    return std::exchange(calls, {});
  }

  Seams seams() {
    Seams s;
    s.create_tray = [this] { note("create_tray"); return TextResult{}; };
    s.refresh_tray = [this] { note("refresh_tray"); };
    s.tray_host_present = [this] { return tray_host; };
    s.update_file_manager_menu = [this] { note("update_file_manager_menu"); };
    s.is_autostart_enabled = [this] { note("is_autostart_enabled"); return autostart_enabled; };
    s.refresh_autostart = [this] { note("refresh_autostart"); };
    s.start_relay = [this] { note("start_relay"); };
    s.write_clipboard = [this](std::string_view mime, ByteSpan data) -> TextResult {
      note("write_clipboard");
      if (!clipboard_works) return std::unexpected(write_error);
      std::lock_guard lk(m);
      clipboard_writes.push_back(std::string(mime) + ":" + std::string(data.begin(), data.end()));
      return {};
    };
    s.clip_refusal = [this](std::string_view, ByteSpan) { return clip_refusal; };
    s.start_clipboard_watcher = [this](const std::shared_ptr<App>&) { note("start_clipboard_watcher"); };
    s.start_send_to_batch = [this](const std::string& id) { note("start_send_to_batch " + id); };
    return s;
  }
};

struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

// A desktop made by the real setup on a fresh data directory.
struct Desktop {
  brisvane::testing::TempDir dir;
  FakeShell shell;
  SeamRecorder seams;
  std::mutex notes_m;
  std::vector<Notification> notifications;
  std::optional<Running> running;

  std::filesystem::path data_dir() const { return dir / "data"; }

  void write_file(std::string_view name, std::string_view bytes) {
    std::filesystem::create_directories(data_dir());
    brisvane::testing::write_bytes(data_dir() / name, bytes);
  }

  SetupInput input(std::vector<std::string> args = {}) {
    SetupInput in;
    in.shell = &shell;
    in.seams = seams.seams();
    in.notify = [this](std::string title, std::string body) {
      std::lock_guard lk(notes_m);
      notifications.push_back({std::move(title), std::move(body)});
    };
    in.data_dir = data_dir();
    in.args = std::move(args);
    in.start_network = [this](const std::shared_ptr<Engine>&) -> Status {
      seams.note("start_network");
      return network_result;
    };
    // The real usage data on the data directory, with fixed facts; no sender
    // thread (nothing is posted from these tests).
    in.open_usage_data = [](const std::filesystem::path& data) {
      return Analytics::open(data, DeviceFacts{"linux", "1.0.0", "Test OS", "Test PC"});
    };
    in.start_usage_sender = [this](const std::shared_ptr<Analytics>&) -> Status {
      seams.note("start_usage_sender");
      return {};
    };
    return in;
  }

  // Writes analytics.json with the consent on (consent version 1) before
  // setup reads it.
  void consent_on_file() {
    write_file("analytics.json",
               R"({"consent":true,"consent_version":1,"install_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
               R"("in_attempted":true,"opted_in":{"ts":1,"source":"settings"},"pending_in":null,)"
               R"("pending_out":null,"queue":[]})");
  }

  // The queued usage events as "name {props}", oldest first; emptied.
  std::vector<std::string> usage_events() {
    auto g = app().analytics->lock();
    std::vector<std::string> out;
    for (const Event& e : g->stored.queue) out.push_back(e.name + " " + e.props.dump());
    g->stored.queue.clear();
    return out;
  }

  // Runs setup; the test fails when it does.
  App& start(std::vector<std::string> args = {}) {
    auto r = setup_app(input(std::move(args)));
    if (!r) throw std::runtime_error("setup failed: " + r.error().text);
    running = std::move(*r);
    return *running->app;
  }
  App& app() { return *running->app; }
  const AppCell& cell() { return *running->cell; }

  Status network_result;
};

}  // namespace brisvane::desktop::testing
