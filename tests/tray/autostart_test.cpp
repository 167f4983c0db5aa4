// The log-on entry: written for awkward program paths and read back by GLib
// as a session would start it; what counts as on.
#include "autostart/autostart.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "paths.hpp"
#include "support/temp_dir.hpp"

namespace brisvane::desktop::autostart {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Exec as a launcher reads it: key-file unescape, shell split, "%%" to "%".
std::vector<std::string> started_argv(const fs::path& entry) {
  // Any failure (no file, no Exec key, a line the shell parser rejects) returns an empty vector,
  // so the comparison in the test fails instead of crashing; the key file and every GLib string
  // are freed on each path.
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    // Exec may be null when the key is missing; g_shell_parse_argv then splits the unescaped value
    // with shell quoting rules, so quotes and backslashes are undone here just as a session would
    // undo them.
    if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
      for (gint i = 0; i < argc; ++i) {
        std::string a = argv[i], plain;
        for (std::size_t k = 0; k < a.size(); ++k) {
          plain += a[k];
          // Skipping the second '%' collapses each "%%" pair to one sign, e.g. "100%%/%%f" gives
          // "100%/%f", while a lone "%f" is kept as written.
          if (a[k] == '%' && k + 1 < a.size() && a[k + 1] == '%') ++k;
        }
        out.push_back(plain);
      }
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(kf);
  return out;
}

TEST(Autostart, EntryStartsTheProgramMinimizedWhateverItsPath) {
  // Each path carries something a careless Exec line would break: spaces, both kinds of quote, "$"
  // and backticks a shell would expand, "%" that field codes treat specially, backslashes,
  // non-ASCII text and shell operators.
  const std::vector<std::string> programs = {
      "/usr/bin/brisvane",
      "/opt/Bris vane/brisvane",
      "/home/u/\"quoted\"/it's/brisvane",
      "/home/u/$HOME/`cmd`/brisvane",
      "/home/u/100%/%f/brisvane",
      "/home/u/back\\slash\\\\two/brisvane",
      "/home/u/Büro ~ & ; | < > * ? # ( )/brisvane",
  };
  for (const std::string& program : programs) {
    // A fresh folder per path keeps an entry from one iteration from being read back by the next.
    TempDir dir;
    ASSERT_TRUE(set_enabled(dir.path(), program, true)) << program;
    // The program must come back as exactly one argument, whole, followed only by "--minimized".
    EXPECT_EQ(started_argv(entry_path(dir.path())), (std::vector<std::string>{program, "--minimized"})) << program;
    EXPECT_TRUE(is_enabled(dir.path()));
  }
}

TEST(Autostart, ControlCharactersAreRefusedAndNothingIsWritten) {
  TempDir dir;
  // A tab is enough to be refused; the Status converts to false and carries the error text.
  Status s = set_enabled(dir.path(), "/opt/bad\tpath/brisvane", true);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find("control character"), std::string::npos);
  // The refusal must come before any write, so no file, not even a partial one, is left behind.
  EXPECT_FALSE(fs::exists(entry_path(dir.path())));
}

TEST(Autostart, WhatCountsAsOn) {
  struct Case {
    const char* what;
    std::optional<std::string> entry;
    bool on;
  };
  // Only the "Desktop Entry" group counts; "Hidden=true" or "X-GNOME-Autostart-enabled=false"
  // there turns it off, spaces around "=" are still read as the key, and the same key in another
  // group is ignored.
  std::vector<Case> cases = {
      {"no entry", std::nullopt, false},
      {"plain entry", "[Desktop Entry]\nType=Application\nExec=brisvane --minimized\n", true},
      {"hidden", "[Desktop Entry]\nExec=brisvane\nHidden=true\n", false},
      {"switched off for GNOME", "[Desktop Entry]\nExec=brisvane\nX-GNOME-Autostart-enabled=false\n", false},
      {"switched on for GNOME", "[Desktop Entry]\nExec=brisvane\nX-GNOME-Autostart-enabled=true\nHidden=false\n",
       true},
      {"spaces around =", "[Desktop Entry]\nExec=brisvane\nHidden = true\n", false},
      {"Hidden in another group", "[Desktop Entry]\nExec=brisvane\n[Desktop Action x]\nHidden=true\n", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.entry) {
      // The entry is written directly rather than through set_enabled so each case controls the
      // exact text read back.
      ASSERT_TRUE(write_file_atomic(entry_path(dir.path()), *c.entry));
    }
    EXPECT_EQ(is_enabled(dir.path()), c.on) << c.what;
  }
}

TEST(Autostart, EnableReplacesASwitchedOffEntryAndDisableRemovesIt) {
  TempDir dir;
  // An existing switched-off entry with a different Exec must be replaced as a whole, not merged,
  // so the later Exec check sees only the new program.
  ASSERT_TRUE(write_file_atomic(entry_path(dir.path()), "[Desktop Entry]\nExec=old\nHidden=true\n"));
  ASSERT_FALSE(is_enabled(dir.path()));
  ASSERT_TRUE(set_enabled(dir.path(), "/new/brisvane", true));
  EXPECT_TRUE(is_enabled(dir.path()));
  EXPECT_EQ(started_argv(entry_path(dir.path())), (std::vector<std::string>{"/new/brisvane", "--minimized"}));
  ASSERT_TRUE(set_enabled(dir.path(), "/new/brisvane", false));
  EXPECT_FALSE(fs::exists(entry_path(dir.path())));
  // With no entry left, turning off again succeeds instead of reporting a missing file.
  EXPECT_TRUE(set_enabled(dir.path(), "/new/brisvane", false)) << "disabling twice is not an error";
}

// A switch that could not be moved says which setting and why, with the
// home folder as "~": never the step's own wording or the full path.
TEST(Autostart, AFailureNamesTheSettingAndShowsTheHomeFolderAsTilde) {
  struct Case {
    const char* what;
    // Each case builds its obstacle inside a fresh home before set_enabled runs.
    std::function<void(const fs::path& home)> arrange;
    bool enable;
    std::string want;  // empty: it succeeds
  };
  // Parent folders are created first so the regular file lands exactly where a folder is expected.
  auto plain_file = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "not a folder";
  };
  // The last case shows that turning off where the autostart folder is a plain file succeeds,
  // since no entry can exist under it.
  const std::vector<Case> cases = {
      {"the entry's folder is a plain file",
       [&](const fs::path& home) { plain_file(home / ".config" / "autostart"); }, true,
       "Could not turn on start at sign-in: ~/.config/autostart is a file, not a folder."},
      {"a folder above it is a plain file", [&](const fs::path& home) { plain_file(home / ".config"); }, true,
       "Could not turn on start at sign-in: ~/.config is a file, not a folder."},
      {"a folder stands where the entry goes",
       [](const fs::path& home) { fs::create_directories(home / ".config" / "autostart" / "brisvane.desktop" / "x"); },
       true,
       "Could not turn on start at sign-in: ~/.config/autostart/brisvane.desktop could not be written (Is a "
       "directory)."},
      {"a folder with something in it stands where the entry is removed",
       [](const fs::path& home) { fs::create_directories(home / ".config" / "autostart" / "brisvane.desktop" / "x"); },
       false,
       "Could not turn off start at sign-in: ~/.config/autostart/brisvane.desktop could not be removed (Directory "
       "not empty)."},
      {"off where the entry's folder is a plain file: off already",
       [&](const fs::path& home) { plain_file(home / ".config" / "autostart"); }, false, ""},
  };
  for (const Case& c : cases) {
    TempDir home;
    c.arrange(home.path());
    // The config folder and the home used for the "~" shortening are passed separately, so the
    // message can be checked against a known home.
    Status s = set_enabled(home.path() / ".config", "/usr/bin/brisvane", c.enable, home.path());
    if (c.want.empty()) {
      // On an unexpected failure the error text is printed beside the case name.
      EXPECT_TRUE(s) << c.what << ": " << s.error().text;
      continue;
    }
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().text, c.want) << c.what;
    // Besides the exact wording, the absolute home path must not appear anywhere in the message.
    EXPECT_EQ(s.error().text.find(home.path().string()), std::string::npos) << c.what;
  }
}

// Outside the home folder a path is shown whole, also in a folder whose
// name only begins like the home folder's.
TEST(Autostart, AConfigFolderOutsideTheHomeIsShownWhole) {
  TempDir dir;
  // "u2" begins with the same characters as "u", so a plain string-prefix check would wrongly
  // shorten the config path; the expected text shows it whole.
  const fs::path home = dir.path() / "u";
  const fs::path config = dir.path() / "u2" / ".config";
  fs::create_directories(home);
  fs::create_directories(config);
  std::ofstream(config / "autostart") << "not a folder";
  Status s = set_enabled(config, "/usr/bin/brisvane", true, home);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text,
            "Could not turn on start at sign-in: " + (config / "autostart").string() + " is a file, not a folder.");
}

}  // namespace
}  // namespace brisvane::desktop::autostart
