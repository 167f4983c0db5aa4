// The tray against a desktop made by the real setup: what it reads for the
// menu, what its clicks do, and its pickers and sends in the lanes it shares
// with the page.
#include "tray/actions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "app/dispatcher.hpp"
#include "app/fake_shell.hpp"
#include "lib/scope_exit.hpp"

namespace brisvane::desktop::tray {
namespace {

using desktop::testing::Desktop;

constexpr const char* kSettings = R"({
  "DeviceId": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "SyncKey": "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345",
  "FirstRunDone": true,
  "Peers": [
    {"Id": "6b1c0d1e-0000-4000-8000-000000000001", "Name": "Laptop & Co", "Platform": "linux", "Ip": "", "Port": 0},
    {"Id": "6b1c0d1e-0000-4000-8000-000000000002", "Name": "Phone", "Platform": "linux", "Ip": "", "Port": 0}
  ]
})";

struct Calls {
  std::vector<std::string> log;
  TrayPorts ports() {
    return TrayPorts{
        .send_clipboard =
            [this](std::vector<std::string> ids) {
              std::string line = "clipboard:";
              for (const std::string& id : ids) line += " " + id;
              log.push_back(line);
            },
        .pick = [this](const std::string& id, bool folder) { log.push_back((folder ? "folder " : "files ") + id); },
        .take_held = [this] { log.push_back("held"); },
        .open_window = [this] { log.push_back("open"); },
        .refresh = [this] { log.push_back("refresh"); },
        .flush_usage = [this] { log.push_back("flush"); },
    };
  }
};

TEST(TrayActions, StateComesFromTheEngineAndApp) {
  Desktop d;
  d.write_file("settings.json", kSettings);
  App& app = d.start();
  TrayState state = tray_state(app);
  EXPECT_TRUE(state.has_sync_key);
  ASSERT_EQ(state.devices.size(), 2u);
  EXPECT_EQ(state.devices[0].name, "Laptop & Co");
  EXPECT_FALSE(state.devices[0].online);
  EXPECT_EQ(state.held_from, std::nullopt);
  EXPECT_FALSE(state.paused);

  *app.held.lock() = HeldClip{"Phone", "text/plain", {}};
  app.paused = true;
  state = tray_state(app);
  EXPECT_EQ(state.held_from, "Phone");
  EXPECT_TRUE(state.paused);
}

TEST(TrayActions, ClicksDoWhatTheEntrySays) {
  Desktop d;
  d.write_file("settings.json", kSettings);
  App& app = d.start();
  Calls calls;
  for (const char* id : {"clip:X", "files:X", "folder:X", "held", "open", "clip-all", "status", "off:X", "nope"})
    on_tray_click(app, id, calls.ports());
  // Nobody is online: "clip-all" sends to an empty list, which the port reports.
  EXPECT_EQ(calls.log, (std::vector<std::string>{"clipboard: X", "files X", "folder X", "held", "open", "clipboard:"}));
  EXPECT_FALSE(d.shell.quit_code.has_value());
}

TEST(TrayActions, PauseFlipsEachTimeAndRefreshes) {
  Desktop d;
  App& app = d.start();
  Calls calls;
  on_tray_click(app, "pause", calls.ports());
  EXPECT_TRUE(app.paused.load());
  on_tray_click(app, "pause", calls.ports());
  EXPECT_FALSE(app.paused.load());
  EXPECT_EQ(calls.log, (std::vector<std::string>{"refresh", "refresh"}));
}

TEST(TrayActions, QuitSavesUsageDataThenEnds) {
  Desktop d;
  App& app = d.start();
  Calls calls;
  TrayPorts ports = calls.ports();
  ports.flush_usage = [&] {
    EXPECT_FALSE(d.shell.quit_code.has_value()) << "usage data must be saved before the end";
    calls.log.push_back("flush");
  };
  on_tray_click(app, "quit", ports);
  EXPECT_EQ(calls.log, std::vector<std::string>{"flush"});
  EXPECT_EQ(d.shell.quit_code, 0);
}

// "Send clipboard" from the tray runs on a thread of its own: a send that
// ends by a thrown failure is told, once, as a refused one is, and never
// takes the program down with it.
TEST(TrayActions, TheTraysClipboardSendSaysOnceWhyItWasNotSent) {
  Desktop d;
  d.write_file("settings.json", kSettings);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> notes;
  std::atomic<int> sends{0};
  SetupInput in = d.input();
  in.seams.send_clipboard_now = [&](const std::vector<std::string>&) -> std::expected<std::size_t, std::string> {
    if (sends++ == 0) throw std::bad_alloc();  // reading or sending ran out of memory
    return std::unexpected("the clipboard is empty");
  };
  in.notify = [&](std::string title, std::string body) {
    std::lock_guard lk(m);
    notes.push_back(title + ": " + body);
    cv.notify_all();
  };
  auto running = setup_app(std::move(in));
  ASSERT_TRUE(running) << running.error().text;
  const std::shared_ptr<App> app = running->app;
  const std::string phone = "6b1c0d1e-0000-4000-8000-000000000002";
  auto wait_for = [&](std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return notes.size() >= n; });
  };
  send_clipboard_from_tray(app, {phone});
  ASSERT_TRUE(wait_for(1)) << "the failed send said nothing";
  // A second send, refused, is told after it; anything more the first had
  // said would stand between the two.
  send_clipboard_from_tray(app, {phone});
  ASSERT_TRUE(wait_for(2));
  std::lock_guard lk(m);
  EXPECT_EQ(notes, (std::vector<std::string>{"Clipboard not sent: std::bad_alloc",
                                             "Clipboard not sent: the clipboard is empty"}));
}

// The recording shell, whose posts can be made to fail as a post that runs
// out of memory would: what hands an engine event to the page then throws.
struct ShellWithFailingPosts final : Shell {
  void post(std::function<void()> job) override {
    if (fail_posts) throw std::bad_alloc();
    inner.post(std::move(job));
  }
  bool run_and_wait(std::function<void()> job, std::chrono::milliseconds deadline) override {
    return inner.run_and_wait(std::move(job), deadline);
  }
  void deliver_to_page(const std::string& message, PageLoad page) override { inner.deliver_to_page(message, page); }
  void open_window() override { inner.open_window(); }
  void quit(int code) override { inner.quit(code); }

  desktop::testing::FakeShell inner;
  std::atomic<bool> fail_posts{false};
};

// The real setup and the page's dispatcher, with pickers that stay open
// until the test answers them (in the order they opened), page sends held
// open as a transfer to a slow device holds them, and notifications noted
// with how many page calls had been answered by then.
struct SharedLanes {
  ShellWithFailingPosts shell;  // outlives the desktop made on it
  Desktop d;
  WorkerPool pool{1};
  std::vector<CommandRow> table = command_table();
  std::unique_ptr<Dispatcher> dispatcher;
  std::shared_ptr<App> app;

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> opened;  // what each picker was for, in order
  std::size_t open_now = 0;
  std::size_t most_open = 0;
  std::deque<std::vector<std::filesystem::path>> answers;
  std::size_t page_answers = 0;
  std::vector<std::string> notes;
  std::vector<std::string> sends_started;  // the first path of each page send
  std::map<std::string, std::size_t> notes_at_send_start;
  std::set<std::string> sends_let_through;

  SharedLanes() {
    d.write_file("settings.json", kSettings);
    for (CommandRow& row : table) {
      if (row.name == "send_files") row.body = [this](App&, const Json& args) { return held_send(args); };
    }
    SetupInput in = d.input();
    in.shell = &shell;
    in.seams.pick = [this](bool folder, PickFor purpose) { return pick(folder, purpose); };
    in.notify = [this](std::string title, std::string body) {
      std::lock_guard lk(m);
      notes.push_back(title + ": " + body + " (after " + std::to_string(page_answers) + " page answers)");
      cv.notify_all();
    };
    auto running = setup_app(std::move(in));
    if (!running) throw std::runtime_error("setup failed: " + running.error().text);
    d.running = std::move(*running);
    app = d.running->app;
    dispatcher = std::make_unique<Dispatcher>(app, pool, table);
  }

  std::vector<std::filesystem::path> pick(bool folder, PickFor purpose) {
    std::unique_lock lk(m);
    opened.push_back(std::string(folder ? "folder" : "files") +
                     (purpose == PickFor::Sending ? " for sending" : " for downloads"));
    most_open = std::max(most_open, ++open_now);
    cv.notify_all();
    cv.wait(lk, [&] { return !answers.empty(); });
    std::vector<std::filesystem::path> picked = std::move(answers.front());
    answers.pop_front();
    --open_now;
    return picked;
  }
  void answer_picker(std::vector<std::filesystem::path> picked) {
    std::lock_guard lk(m);
    answers.push_back(std::move(picked));
    cv.notify_all();
  }

  CommandAnswer held_send(const Json& args) {
    const std::string n = args["paths"][0].get<std::string>();
    std::unique_lock lk(m);
    sends_started.push_back(n);
    notes_at_send_start[n] = notes.size();
    cv.notify_all();
    cv.wait(lk, [&] { return sends_let_through.contains(n); });
    return OrderedJson(n);
  }
  void let_through(const std::string& n) {
    std::lock_guard lk(m);
    sends_let_through.insert(n);
    cv.notify_all();
  }

  void page(const std::string& cmd, const Json& args) {
    ASSERT_TRUE(dispatcher->invoke(cmd, args, [this](CommandAnswer) {
      std::lock_guard lk(m);
      ++page_answers;
      cv.notify_all();
    }));
  }
  void page_send(const std::string& path) { page("send_files", {{"peer", "p"}, {"paths", Json::array({path})}}); }

  // Waits (generously: the machine may be busy) until `done` holds.
  template <class Done>
  bool wait(Done done) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(60), done);
  }
};

// Not a paired device: the engine refuses the send at once.
constexpr const char* kStranger = "6b1c0d1e-0000-4000-8000-0000000000ff";

TEST(TrayLanes, TheTrayPickerWaitsForThePagesAndOpensBeforeOneAskedAfterIt) {
  SharedLanes t;
  t.page("pick", {{"folder", false}});
  ASSERT_TRUE(t.wait([&] { return t.opened.size() == 1; }));
  pick_and_send(t.app, kStranger, true);
  t.page("choose_download_folder", Json::object());
  // Each picker is cancelled in turn; the next one opens only then.
  for (std::size_t n = 2; n <= 3; ++n) {
    t.answer_picker({});
    ASSERT_TRUE(t.wait([&] { return t.opened.size() == n; })) << n;
  }
  t.answer_picker({});
  ASSERT_TRUE(t.wait([&] { return t.page_answers == 2; }));
  std::lock_guard lk(t.m);
  EXPECT_EQ(t.opened, (std::vector<std::string>{"files for sending", "folder for sending", "folder for downloads"}));
  EXPECT_EQ(t.most_open, 1u);
  // The tray's cancelled picker sent nothing and said nothing.
  EXPECT_TRUE(t.notes.empty()) << t.notes.front();
}

TEST(TrayLanes, TheTraySendWaitsForAFreePlaceAmongThePagesSendsAndKeepsItsTurn) {
  SharedLanes t;
  ASSERT_EQ(kSendsAtOnce, 8u);
  for (int i = 0; i < 8; ++i) t.page_send("/s" + std::to_string(i));
  ASSERT_TRUE(t.wait([&] { return t.sends_started.size() == 8; }));

  pick_and_send(t.app, kStranger, false);
  ASSERT_TRUE(t.wait([&] { return t.opened.size() == 1; }));
  t.answer_picker({"/home/someone/notes.txt"});
  // The next picker opens once the tray's picker turn is over, which hands
  // its send to the send lane.
  pick_and_send(t.app, kStranger, false);
  ASSERT_TRUE(t.wait([&] { return t.opened.size() == 2; }));
  t.answer_picker({});
  t.page_send("/s8");

  // One page send ends: the tray's send takes its place, and the page's
  // ninth, asked after it, waits until it ended.
  t.let_through("/s0");
  ASSERT_TRUE(t.wait([&] { return t.sends_started.size() == 9; }));
  {
    std::lock_guard lk(t.m);
    EXPECT_EQ(t.notes, std::vector<std::string>{std::string("Sending failed: ") + kNoLongerPaired +
                                                " (after 1 page answers)"});
    EXPECT_EQ(t.sends_started.back(), "/s8");
    EXPECT_EQ(t.notes_at_send_start["/s8"], 1u);
  }
  for (int i = 1; i <= 8; ++i) t.let_through("/s" + std::to_string(i));
  EXPECT_TRUE(t.wait([&] { return t.page_answers == 9; }));
}

// A paired device (offline: nothing is ever delivered to it here).
constexpr const char* kPhone = "6b1c0d1e-0000-4000-8000-000000000002";

TEST(TrayLanes, ATraySendEndedByAThrownFailureSaysSoOnce) {
  SharedLanes t;
  const std::filesystem::path file = t.d.dir / "notes.txt";
  brisvane::testing::write_bytes(file, "hello");
  // Handing the send's first progress event to the page runs out of memory:
  // the send ends by a thrown failure, not a refusal.
  t.shell.fail_posts = true;
  ScopeExit restore([&] { t.shell.fail_posts = false; });
  pick_and_send(t.app, kPhone, false);
  ASSERT_TRUE(t.wait([&] { return t.opened.size() == 1; }));
  t.answer_picker({file});
  ASSERT_TRUE(t.wait([&] { return !t.notes.empty(); })) << "the failed send said nothing";
  // A second tray send, refused at once, is told after it; anything more
  // the first had said would stand between the two.
  pick_and_send(t.app, kStranger, false);
  ASSERT_TRUE(t.wait([&] { return t.opened.size() == 2; }));
  t.answer_picker({file});
  ASSERT_TRUE(t.wait([&] { return t.notes.size() >= 2; }));
  std::lock_guard lk(t.m);
  EXPECT_EQ(t.notes, (std::vector<std::string>{
                         "Sending failed: std::bad_alloc (after 0 page answers)",
                         std::string("Sending failed: ") + kNoLongerPaired + " (after 0 page answers)"}));
}

}  // namespace
}  // namespace brisvane::desktop::tray
