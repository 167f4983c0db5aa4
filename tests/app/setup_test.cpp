// Setup's order, its reaction to a network side that cannot listen, the
// window decision, and one engine per data directory.
#include <gtest/gtest.h>

#include "app/instance_lock.hpp"
#include "app/setup.hpp"
#include "engine/api.hpp"
#include "fake_shell.hpp"

namespace brisvane::desktop {
namespace {

using testing::Desktop;

// The fake seams record each step's name as setup runs it, and each case checks the exact order.
TEST(SetupTest, StartsEveryPartInOrder) {
  struct Case {
    bool data_dir_overridden;
    bool autostart_enabled;
    std::vector<std::string> expected;
  };
  // The autostart query is made only when the data folder is not overridden, and refresh_autostart
  // follows it only when autostart reports enabled.
  const std::vector<Case> cases = {
      {false, true,
       {"start_usage_sender", "create_tray", "start_network", "start_relay", "update_file_manager_menu",
        "is_autostart_enabled", "refresh_autostart", "start_clipboard_watcher"}},
      {false, false,
       {"start_usage_sender", "create_tray", "start_network", "start_relay", "update_file_manager_menu",
        "is_autostart_enabled", "start_clipboard_watcher"}},
      // With BRISVANE_DATA_DIR the log-on entry is left alone.
      {true, true,
       {"start_usage_sender", "create_tray", "start_network", "start_relay", "update_file_manager_menu",
        "start_clipboard_watcher"}},
  };
  for (const Case& c : cases) {
    Desktop d;
    d.seams.autostart_enabled = c.autostart_enabled;
    SetupInput in = d.input();
    in.data_dir_overridden = c.data_dir_overridden;
    auto running = setup_app(std::move(in));
    // On failure the error's text is printed, so a broken setup reads clearly in the test output.
    ASSERT_TRUE(running) << running.error().text;
    EXPECT_EQ(d.seams.taken(), c.expected);
    // App is reachable by the engine's callback once setup is done.
    EXPECT_EQ(running->cell->get(), running->app);
  }
}

TEST(SetupTest, NetworkThatCannotListenIsReportedAndTheRestStarts) {
  Desktop d;
  d.consent_on_file();
  // The network start is made to fail with AddrInUse; the detail text is carried into the messages
  // checked below.
  d.network_result = std::unexpected(IoError{IoKind::AddrInUse, "bind UDP 0.0.0.0:47820: Address already in use"});
  App& app = d.start();
  const std::string text =
      "Could not listen on the network (bind UDP 0.0.0.0:47820: Address already in use). "
      "Is the old Brisvane still running?";
  // start_relay is missing from the expected list: the relay depends on the network side, while
  // the later steps still run.
  std::vector<std::string> calls = d.seams.taken();
  EXPECT_EQ(calls, (std::vector<std::string>{"start_usage_sender", "create_tray", "start_network",
                                             "update_file_manager_menu", "is_autostart_enabled",
                                             "start_clipboard_watcher"}));
  // The usage event carries only a code and a component, never the error text.
  EXPECT_EQ(d.usage_events(),
            (std::vector<std::string>{R"(error {"code":"listen_failed","component":"engine"})"}));
  std::vector<Entry> history = history_snapshot(*app.engine);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].kind, "error");
  EXPECT_EQ(history[0].text, text);
  // An error entry has no path.
  EXPECT_FALSE(history[0].path);
  EXPECT_EQ(d.notifications, (std::vector<testing::Notification>{{"Brisvane is not connected", text}}));
  EXPECT_EQ(d.shell.windows_opened, 1);
  // The history entry reaches the page like every other.
  d.shell.drain();
  std::vector<Json> messages = d.shell.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["name"], "history");
  EXPECT_EQ(messages[0]["payload"]["text"], text);
}

TEST(SetupTest, UsageDataIsReadFromTheDataDirectoryAndASenderThatCannotStartStopsSetup) {
  Desktop d;
  d.consent_on_file();
  SetupInput in = d.input();
  std::shared_ptr<Analytics> given;
  // Leaving this empty makes setup load its own usage data; the checks below show that it comes
  // from analytics.json in the data folder.
  in.open_usage_data = {};  // the program's own: the data directory's analytics.json
  // Captures the Analytics it is given and then fails, so setup must stop and return this error
  // text.
  in.start_usage_sender = [&](const std::shared_ptr<Analytics>& a) -> Status {
    given = a;
    return std::unexpected(IoError{IoKind::Other, "no thread"});
  };
  auto running = setup_app(std::move(in));
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().text, "no thread");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->file(), d.data_dir() / "analytics.json");
  // The consent written by consent_on_file is read back from the file.
  EXPECT_EQ(given->consent_state(), std::optional<bool>(true));
  EXPECT_EQ(given->facts().platform, "linux");
  // Nothing after it ran: no tray, no network side.
  EXPECT_TRUE(d.seams.taken().empty());
}

TEST(SetupTest, TrayFailureStopsSetupBeforeTheNetwork) {
  Desktop d;
  SetupInput in = d.input();
  // The tray is the step after the sender, so its failure must stop setup there.
  in.seams.create_tray = [] { return TextResult(std::unexpected("no menu")); };
  auto running = setup_app(std::move(in));
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().text, "no menu");
  // No window opens either.
  EXPECT_EQ(d.seams.taken(), (std::vector<std::string>{"start_usage_sender"}));
  EXPECT_EQ(d.shell.windows_opened, 0);
}

TEST(SetupTest, WindowOpensUnlessTheArgumentsSayOtherwiseExceptOnTheFirstRun) {
  struct Case {
    std::vector<std::string> args;
    bool first_run_done;
    int windows;
  };
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // With FirstRunDone false, a window opens even for --minimized or --send-to. A path that does
  // not exist still opens one.
  const std::vector<Case> cases = {
      {{}, true, 1},
      {{"--minimized"}, true, 0},
      {{"--minimized"}, false, 1},
      {{"--send-to", id, "/tmp/x"}, true, 0},
      {{"--send-to", id, "/tmp/x"}, false, 1},
      {{"/no/such/file"}, true, 1},
  };
  for (const Case& c : cases) {
    Desktop d;
    d.write_file("settings.json", c.first_run_done ? R"({"FirstRunDone": true})" : R"({"FirstRunDone": false})");
    d.start(c.args);
    EXPECT_EQ(d.shell.windows_opened, c.windows) << (c.args.empty() ? "(none)" : c.args[0]) << " " << c.first_run_done;
  }
}

TEST(SetupTest, SecondCopyOnTheSameDataDirectoryIsRefused) {
  Desktop first;
  first.start();
  Desktop second;
  SetupInput in = second.input();
  // Aims the second copy at the folder whose lock the running first copy still holds.
  in.data_dir = first.data_dir();
  auto running = setup_app(std::move(in));
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().text, "Brisvane is already running with the data folder " + first.data_dir().string() +
                                      ", and this copy cannot hand over to it.");
  // Nothing of the second copy ran, not even the engine's first save.
  EXPECT_TRUE(second.seams.taken().empty());
}

TEST(SetupTest, LockIsFreedWhenItsHolderEnds) {
  brisvane::testing::TempDir dir;
  {
    // The lock is held for as long as the returned value lives. A second try on the same folder
    // fails while it lives and succeeds after it is destroyed.
    auto lock = acquire_instance_lock(dir.path());
    ASSERT_TRUE(lock);
    EXPECT_FALSE(acquire_instance_lock(dir.path()));
  }
  EXPECT_TRUE(acquire_instance_lock(dir.path()));
}

}  // namespace
}  // namespace brisvane::desktop
