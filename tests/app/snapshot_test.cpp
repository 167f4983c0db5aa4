// The snapshot's exact bytes and its one side effect.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/snapshot.hpp"
#include "engine/api.hpp"
#include "fake_shell.hpp"

namespace brisvane::desktop {
namespace {

using testing::Desktop;

// The escaped quote in the device name checks that output strings are escaped. The peer's Port is
// read but does not appear in the snapshot.
constexpr const char* kSettings = R"({
  "DeviceId": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "DeviceName": "Desk \"one\"",
  "SyncKey": "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345",
  "AutoSendClipboard": false,
  "AutoReceiveClipboard": true,
  "SyncImages": false,
  "DownloadFolder": "/home/u/Downloads",
  "DownloadFolderMigrated": true,
  "ExplorerMenu": true,
  "FirstRunDone": true,
  "Onboarded": true,
  "Peers": [
    {"Id": "6b1c0d1e-0000-4000-8000-000000000001", "Name": "Laptop", "Platform": "windows", "Ip": "", "Port": 0}
  ]
})";

// Newest entry first; the second has no path, and the output keeps it without one.
constexpr const char* kHistory =
    R"([{"ts":1700000000000,"kind":"received","text":"a.txt from Laptop","path":"/home/u/Downloads/a.txt"},)"
    R"({"ts":1690000000000,"kind":"info","text":"Key saved"}])";

TEST(SnapshotTest, GoldenJson) {
  Desktop d;
  d.write_file("settings.json", kSettings);
  d.write_file("history.json", kHistory);
  App& app = d.start({"--minimized"});
  // Duplicates and order are kept as given: both /tmp/b.txt entries appear in the output.
  app.staged.lock()->assign({"/tmp/b.txt", "/tmp/a dir", "/tmp/b.txt"});
  *app.held.lock() = HeldClip{"Laptop", "text/plain", {}};
  app.paused = true;

  // The exact string fixes key order, spacing and escaping. analytics_consent is null because no
  // analytics.json was written. Each peer gains an online flag, false here.
  EXPECT_EQ(dump_json(snapshot_json(app)),
            R"({"version":"1.0.0","onboarded":true,"analytics_consent":null,"remote_ui":false,"file_menu":true,)"
            R"("platform":"linux","options":{"device_name":"Desk \"one\"","sync_key":"ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345",)"
            R"("auto_send_clipboard":false,"auto_receive_clipboard":true,"sync_images":false,)"
            R"("download_folder":"/home/u/Downloads","explorer_menu":true,"autostart":false,"paused":true,"use_remote":true},)"
            R"("peers":[{"id":"6b1c0d1e-0000-4000-8000-000000000001","name":"Laptop","platform":"windows","ip":"","online":false}],)"
            R"("history":[{"ts":1700000000000,"kind":"received","text":"a.txt from Laptop","path":"/home/u/Downloads/a.txt"},)"
            R"({"ts":1690000000000,"kind":"info","text":"Key saved"}],)"
            R"("staged":["/tmp/b.txt","/tmp/a dir","/tmp/b.txt"],"held_from":"Laptop","long_key":true,"relay_status":""})");
}

TEST(SnapshotTest, UsageConsentComesFromTheUsageData) {
  struct Case {
    const char* file;  // analytics.json; nullptr: none
    const char* consent;
  };
  const std::vector<Case> cases = {
      {nullptr, "null"},
      {R"({"consent":true,"consent_version":1})", "true"},
      {R"({"consent":false,"consent_version":1})", "false"},
      // A choice made under an older consent text is asked again.
      {R"({"consent":true,"consent_version":0})", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    Desktop d;
    if (c.file) d.write_file("analytics.json", c.file);
    App& app = d.start();
    EXPECT_EQ(snapshot_json(app)["analytics_consent"].dump(), c.consent);
    // Opting out gives false in every case, whatever was on file.
    app.analytics->opt_out("settings");
    EXPECT_EQ(snapshot_json(app)["analytics_consent"].dump(), "false");
  }
}

TEST(SnapshotTest, FreshInstallationDefaults) {
  Desktop d;
  // No peers, nothing staged and nothing held. long_key is false for "short", while the key in the
  // golden test gives true.
  d.write_file("settings.json", R"({"UseRemote": false, "SyncKey": "short"})");
  App& app = d.start();
  OrderedJson s = snapshot_json(app);
  EXPECT_EQ(s["options"]["use_remote"], false);
  EXPECT_EQ(s["long_key"], false);
  EXPECT_EQ(s["held_from"], nullptr);
  EXPECT_EQ(dump_json(s["peers"]), "[]");
  EXPECT_EQ(dump_json(s["staged"]), "[]");
  EXPECT_EQ(s["options"]["paused"], false);
}

TEST(SnapshotTest, FirstSnapshotRecordsTheFirstRunOnlyOnce) {
  Desktop d;
  App& app = d.start();
  const auto settings_file = d.data_dir() / "settings.json";
  // The inode shows whether the file was replaced: a save renames a new file over it, so a changed
  // inode means saved and an unchanged one means left alone.
  struct stat before {};
  ASSERT_EQ(::stat(settings_file.c_str(), &before), 0);
  ASSERT_FALSE(settings_snapshot(*app.engine).first_run_done);

  (void)snapshot_json(app);
  EXPECT_TRUE(settings_snapshot(*app.engine).first_run_done);
  EXPECT_NE(brisvane::testing::read_bytes(settings_file).find("\"FirstRunDone\": true"), std::string::npos);
  struct stat after_first {};
  ASSERT_EQ(::stat(settings_file.c_str(), &after_first), 0);
  EXPECT_NE(after_first.st_ino, before.st_ino);  // saved: a new file was renamed over it

  (void)snapshot_json(app);
  struct stat after_second {};
  ASSERT_EQ(::stat(settings_file.c_str(), &after_second), 0);
  EXPECT_EQ(after_second.st_ino, after_first.st_ino);  // not saved again
}

}  // namespace
}  // namespace brisvane::desktop
