// The tray against a desktop made by the real setup: what it reads for the
// menu and what its clicks do.
#include "tray/actions.hpp"

#include <gtest/gtest.h>

#include "app/fake_shell.hpp"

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

}  // namespace
}  // namespace brisvane::desktop::tray
