/*
 * Tests for the settings file. They check that records serialize to exact golden bytes and parse
 * back, and which JSON variants are accepted or rejected. Rejected files are copied aside to
 * settings.json.bad and replaced by defaults. A file that could not be read, or could not be
 * copied aside, is never overwritten for the rest of the run. The default download folder comes
 * from user-dirs.dirs or HOME. A global environment pins HOME and XDG_CONFIG_HOME before any test
 * runs, so defaults that depend on them are predictable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "engine/engine.hpp"
#include "lib/json.hpp"
#include "platform/folders.hpp"
#include "platform/host.hpp"
#include "settings.hpp"
#include "support/temp_dir.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::test_data;
using testing::write_bytes;

// The download folder default depends on the environment: pin it.
class SettingsEnv : public ::testing::Environment {
 public:
  // With XDG_CONFIG_HOME pointing at a folder that does not exist, no user-dirs.dirs is found. The
  // default download folder then falls back to HOME, giving /home/tester/Downloads.
  void SetUp() override {
    ::setenv("HOME", "/home/tester", 1);
    ::setenv("XDG_CONFIG_HOME", "/nonexistent-brisvane-config", 1);
  }
};
// Registration happens during static initialization, before the tests run, and gtest takes
// ownership of the environment object.
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SettingsEnv);

bool looks_like_uuid(const std::string& s) {
  // Accepts only lowercase version-4 UUIDs: the third group must start with 4 and the fourth with
  // 8, 9, a or b.
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains the pattern
  // is not scanned again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The device name holds non-ASCII characters and quotes, and the peer name holds a backslash, so
// escaping is covered. Both the in-memory serialization and the file written by save_settings must
// equal the same golden bytes.
TEST(SettingsFile, FullRecordMatchesGoldenBytes) {
  Settings s;
  s.device_id = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";
  s.device_name = "Büro \"Eins\" ☕";
  s.sync_key = "ABCD-EFGH-JKLM";
  s.auto_send_clipboard = false;
  s.download_folder = "/home/tester/Downloads";
  s.first_run_done = true;
  s.peers.push_back({"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "Küche\\Laptop", "windows",
                     "192.168.1.7", 47821});
  std::string golden = read_bytes(test_data("settings", "full_record.json"));
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(serialize_settings(s), golden);

  TempDir dir;
  ASSERT_TRUE(save_settings(s, dir.path()));
  EXPECT_EQ(read_bytes(dir / "settings.json"), golden);
  // And it reads back to the same record.
  auto back = parse_settings(golden, default_settings());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

// use_remote is optional: it is left out entirely when unset. When set, it is written just before
// Peers, which closes the object, with two-space indentation.
TEST(SettingsFile, UseRemoteWrittenOnlyWhenSet) {
  Settings s = default_settings();
  EXPECT_EQ(serialize_settings(s).find("UseRemote"), std::string::npos);
  s.use_remote = false;
  EXPECT_NE(serialize_settings(s).find("  \"UseRemote\": false,\n  \"Peers\": []\n}"),
            std::string::npos);
  s.use_remote = true;
  EXPECT_NE(serialize_settings(s).find("  \"UseRemote\": true,\n"), std::string::npos);
  auto back = parse_settings(serialize_settings(s), default_settings());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->use_remote, std::optional<bool>(true));
}

// A file holding only the sync key is completed at engine start with a fresh UUID and the computer
// name, then rewritten.
TEST(SettingsFile, SyncKeyOnlyFileIsRewrittenAsFullRecordAtStart) {
  TempDir dir;
  fs::copy_file(test_data("settings", "sync_key_only.json"), dir / "settings.json");
  auto engine = engine_new(dir.path(), {});
  Settings s = settings_snapshot(*engine);
  EXPECT_EQ(s.sync_key, "wxyz-2345");
  EXPECT_TRUE(looks_like_uuid(s.device_id)) << s.device_id;
  EXPECT_EQ(s.device_name, computer_name());
  EXPECT_TRUE(s.peers.empty());
  EXPECT_FALSE(s.use_remote.has_value());
  std::string expected = read_bytes(test_data("settings", "sync_key_only.expected.json"));
  ASSERT_FALSE(expected.empty());
  // The expected file has placeholders for the generated values. They are replaced with their JSON
  // encoding, quotes and escapes included, so the comparison stays byte-exact.
  expected = replace_all(expected, "@ID@", dump_json(Json(s.device_id)));
  expected = replace_all(expected, "@NAME@", dump_json(Json(s.device_name)));
  EXPECT_EQ(read_bytes(dir / "settings.json"), expected);
  EXPECT_TRUE(engine_keys(*engine));
}

// The file starts with a byte order mark, has UseRemote set to null, and has a peer carrying only
// an Id. It must load as Loaded with the missing peer fields left empty or zero. Because it loaded
// cleanly, no .bad copy is made.
TEST(SettingsFile, ByteOrderMarkNullUseRemoteSparsePeerAndUnknownKeys) {
  TempDir dir;
  fs::copy_file(test_data("settings", "bom_sparse.json"), dir / "settings.json");
  LoadedSettings loaded = load_settings(dir.path());
  EXPECT_EQ(loaded.source, SettingsSource::Loaded);
  EXPECT_FALSE(loaded.settings.use_remote.has_value());
  ASSERT_EQ(loaded.settings.peers.size(), 1u);
  EXPECT_EQ(loaded.settings.peers[0],
            (Peer{"11111111-2222-4333-8444-555555555555", "", "", "", 0}));
  ASSERT_TRUE(save_settings(loaded.settings, dir.path()));
  EXPECT_EQ(read_bytes(dir / "settings.json"),
            read_bytes(test_data("settings", "bom_sparse.expected.json")));
  EXPECT_FALSE(fs::exists(dir / "settings.json.bad"));
}

// Accepted inputs: surrounding whitespace, a port at the upper bound 65535, a port of 0, unknown
// keys with nested values inside a peer, and a peer with no Id. An empty object yields the
// defaults unchanged.
TEST(SettingsFile, AcceptedVariants) {
  Settings defaults = default_settings();
  struct Case {
    const char* text;
    std::function<bool(const Settings&)> check;
  } cases[] = {
      {R"({"UseRemote":false})", [](const Settings& s) { return s.use_remote == false; }},
      {R"({"UseRemote":null})", [](const Settings& s) { return !s.use_remote; }},
      {R"(  {"Peers":[{"Port":65535,"Id":"A"}]}  )",
       [](const Settings& s) { return s.peers.size() == 1 && s.peers[0].port == 65535; }},
      {R"({"Peers":[{"Port":0,"Whatever":[1,2]}]})",
       [](const Settings& s) { return s.peers.size() == 1 && s.peers[0].id.empty(); }},
      {R"({})", [&](const Settings& s) { return s == defaults; }},
  };
  for (const auto& c : cases) {
    auto s = parse_settings(c.text, defaults);
    ASSERT_TRUE(s) << c.text;
    EXPECT_TRUE(c.check(*s)) << c.text;
  }
}

// Each input must be rejected: empty or blank text, truncated JSON, and ports outside 0..65535. A
// port written as 80.0 is rejected even though its value is whole. Also rejected are duplicate
// keys at either level, numbers or strings where a bool is required, and null where an array or
// string is required. So are a non-object peer, an array root, trailing text after the object, a
// doubled byte order mark, and an invalid UTF-8 byte.
TEST(SettingsFile, BadFilesAreCopiedAsideAndDefaultsUsed) {
  const std::string cases[] = {
      "",
      "   ",
      R"({"SyncKey":"abcd-ef)",
      R"({"Peers":[{"Id":"x","Port":70000}]})",
      R"({"Peers":[{"Port":-1}]})",
      R"({"Peers":[{"Port":80.0}]})",
      R"({"SyncKey":"a","SyncKey":"b"})",
      R"({"Peers":[{"Id":"a","Id":"b"}]})",
      R"({"AutoSendClipboard":1})",
      R"({"UseRemote":"yes"})",
      R"({"Peers":null})",
      R"({"Peers":["x"]})",
      R"({"DeviceName":null})",
      R"([])",
      R"({} x)",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      "{\"DeviceName\":\"\xFF\"}",
  };
  for (const std::string& bytes : cases) {
    TempDir dir;
    write_bytes(dir / "settings.json", bytes);
    LoadedSettings loaded = load_settings(dir.path());
    EXPECT_EQ(loaded.source, SettingsSource::Corrupt) << bytes;
    EXPECT_TRUE(loaded.may_save());
    // The exact original bytes must be kept aside, even for an empty file.
    EXPECT_EQ(read_bytes(dir / "settings.json.bad"), bytes) << bytes;
    EXPECT_TRUE(looks_like_uuid(loaded.settings.device_id));
    EXPECT_TRUE(loaded.settings.sync_key.empty());
    EXPECT_TRUE(loaded.settings.peers.empty());
    EXPECT_EQ(loaded.settings.device_name, computer_name());
  }
}

// An existing settings.json.bad is replaced by the newest bad bytes. Nothing is salvaged from the
// bad file: its DeviceId is dropped, and the file is rewritten from the defaults.
TEST(SettingsFile, BadFileAtStartIsReplacedByDefaultsAndKeptAside) {
  TempDir dir;
  const std::string bytes = R"({"DeviceId":"keep-me","Peers":[{"Port":70000}]})";
  write_bytes(dir / "settings.json", bytes);
  write_bytes(dir / "settings.json.bad", "an older copy");
  auto engine = engine_new(dir.path(), {});
  EXPECT_EQ(read_bytes(dir / "settings.json.bad"), bytes);
  Settings s = settings_snapshot(*engine);
  EXPECT_NE(s.device_id, "keep-me");
  EXPECT_EQ(read_bytes(dir / "settings.json"), serialize_settings(s));
}

// Each case puts something at settings.json that cannot be read as a file. Load must report
// Unreadable, and the engine must start on fresh defaults without touching that path or making a
// .bad copy.
TEST(SettingsFile, UnreadableFileSurvivesStart) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // makes data_dir/settings.json unreadable
    std::function<bool(const fs::path&)> intact;
  } cases[] = {
      {"folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         write_bytes(p / "inside", "x");
       },
       [](const fs::path& p) { return fs::is_directory(p) && read_bytes(p / "inside") == "x"; }},
      // A link that points at itself: open fails, while a rename would
      // quietly replace the link.
      {"symlink loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
       [](const fs::path& p) {
         // symlink_status inspects the link itself, since following a self-referencing link fails.
         return fs::is_symlink(fs::symlink_status(p)) && fs::read_symlink(p) == p.filename();
       }},
      // Something that never ends in place of the file: read at once and
      // refused, never waited on.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir / "settings.json");
    EXPECT_EQ(load_settings(dir.path()).source, SettingsSource::Unreadable) << c.name;
    auto engine = engine_new(dir.path(), {});
    EXPECT_TRUE(c.intact(dir / "settings.json")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "settings.json.bad")) << c.name;
    Settings s = settings_snapshot(*engine);
    EXPECT_TRUE(looks_like_uuid(s.device_id)) << c.name;
    EXPECT_FALSE(engine_keys(*engine)) << c.name;

    // Not at any later save either, for the whole run: the change stays in
    // memory and the caller learns why it was not written.
    for (int round = 0; round < 2; ++round) {
      // Every save attempt fails with the same message, on both rounds, while the change is still
      // applied in memory.
      auto saved = update_settings(*engine, [](Settings& st) { st.first_run_done = true; });
      ASSERT_FALSE(saved) << c.name;
      EXPECT_EQ(saved.error(), "Could not save the settings: settings.json could not be read at start; not overwriting it")
          << c.name;
      EXPECT_TRUE(c.intact(dir / "settings.json")) << c.name;
    }
    EXPECT_TRUE(settings_snapshot(*engine).first_run_done) << c.name;
    // A refused save must leave no temporary file behind in the data folder.
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << c.name << " " << e.path();
  }
}

// A non-empty directory named settings.json.bad blocks the copy. The source is then CorruptKept,
// and the bad file stays as the only copy of its bytes.
TEST(SettingsFile, FailedBadCopyKeepsTheOnlyCopy) {
  TempDir dir;
  const std::string bytes = R"({"DeviceId":"mine","SyncKey":)";
  write_bytes(dir / "settings.json", bytes);
  // A non-empty folder where the copy should go: the copy cannot be made.
  fs::create_directory(dir / "settings.json.bad");
  write_bytes(dir / "settings.json.bad" / "inside", "x");
  EXPECT_EQ(load_settings(dir.path()).source, SettingsSource::CorruptKept);
  auto engine = engine_new(dir.path(), {});
  EXPECT_EQ(read_bytes(dir / "settings.json"), bytes);
  EXPECT_TRUE(looks_like_uuid(settings_snapshot(*engine).device_id));
  // Even once the copy could be made, this run never writes over it.
  fs::remove_all(dir / "settings.json.bad");
  // Saving stays refused even after the obstacle is removed. The refusal is decided at load time
  // and holds for the whole run.
  auto saved = update_settings(*engine, [](Settings& st) { st.onboarded = true; });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Could not save the settings: settings.json could not be read at start; not overwriting it");
  EXPECT_EQ(read_bytes(dir / "settings.json"), bytes);
}

// Loading from a subfolder that does not exist yields Missing and the defaults. The loaded device
// id differs from the one default_settings() returns.
TEST(SettingsFile, MissingFileIsCreatedWithDefaults) {
  TempDir dir;
  LoadedSettings loaded = load_settings(dir / "sub");
  EXPECT_EQ(loaded.source, SettingsSource::Missing);
  EXPECT_EQ(loaded.settings.download_folder, "/home/tester/Downloads");
  EXPECT_TRUE(loaded.settings.auto_send_clipboard && loaded.settings.auto_receive_clipboard &&
              loaded.settings.sync_images && loaded.settings.download_folder_migrated &&
              loaded.settings.explorer_menu);
  EXPECT_FALSE(loaded.settings.first_run_done || loaded.settings.onboarded);
  EXPECT_NE(loaded.settings.device_id, default_settings().device_id);
}

// $HOME is expanded only as a whole path component, so $HOMEX is rejected. Bare $HOME maps to home
// itself. Unquoted or relative values are rejected, and comment lines and other keys are skipped.
// Text without the download key yields nothing.
TEST(DownloadFolder, UserDirsFile) {
  const fs::path home = "/home/u";
  struct Case {
    const char* text;
    std::optional<fs::path> want;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", home / "Dl"},
      {"# c\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/data/in\"\n", fs::path("/data/in")},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", home},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/a\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=relative", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"rel/a\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xdg_download_dir_from(c.text, home), c.want) << c.text;
}

// The test points XDG_CONFIG_HOME at an empty temp folder, so the folder falls back to
// HOME/Downloads. Once user-dirs.dirs exists there, the folder follows it. The pinned value is
// restored afterwards for later tests.
TEST(DownloadFolder, DefaultFollowsUserDirsThenHome) {
  TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(default_download_folder(), fs::path("/home/tester/Downloads"));
  write_bytes(dir / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  EXPECT_EQ(default_download_folder(), fs::path("/home/tester/Fetched"));
  ::setenv("XDG_CONFIG_HOME", "/nonexistent-brisvane-config", 1);
}

}  // namespace
}  // namespace brisvane
