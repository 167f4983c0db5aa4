// The log-on entry: written for awkward program paths and read back by GLib
// as a session would start it; what counts as on.
#include "autostart/autostart.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>

#include "paths.hpp"
#include "support/temp_dir.hpp"

namespace brisvane::desktop::autostart {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Exec as a launcher reads it: key-file unescape, shell split, "%%" to "%".
std::vector<std::string> started_argv(const fs::path& entry) {
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
      for (gint i = 0; i < argc; ++i) {
        std::string a = argv[i], plain;
        for (std::size_t k = 0; k < a.size(); ++k) {
          plain += a[k];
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
    TempDir dir;
    ASSERT_TRUE(set_enabled(dir.path(), program, true)) << program;
    EXPECT_EQ(started_argv(entry_path(dir.path())), (std::vector<std::string>{program, "--minimized"})) << program;
    EXPECT_TRUE(is_enabled(dir.path()));
  }
}

TEST(Autostart, ControlCharactersAreRefusedAndNothingIsWritten) {
  TempDir dir;
  Status s = set_enabled(dir.path(), "/opt/bad\tpath/brisvane", true);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find("control character"), std::string::npos);
  EXPECT_FALSE(fs::exists(entry_path(dir.path())));
}

TEST(Autostart, WhatCountsAsOn) {
  struct Case {
    const char* what;
    std::optional<std::string> entry;
    bool on;
  };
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
      ASSERT_TRUE(write_file_atomic(entry_path(dir.path()), *c.entry));
    }
    EXPECT_EQ(is_enabled(dir.path()), c.on) << c.what;
  }
}

TEST(Autostart, EnableReplacesASwitchedOffEntryAndDisableRemovesIt) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(entry_path(dir.path()), "[Desktop Entry]\nExec=old\nHidden=true\n"));
  ASSERT_FALSE(is_enabled(dir.path()));
  ASSERT_TRUE(set_enabled(dir.path(), "/new/brisvane", true));
  EXPECT_TRUE(is_enabled(dir.path()));
  EXPECT_EQ(started_argv(entry_path(dir.path())), (std::vector<std::string>{"/new/brisvane", "--minimized"}));
  ASSERT_TRUE(set_enabled(dir.path(), "/new/brisvane", false));
  EXPECT_FALSE(fs::exists(entry_path(dir.path())));
  EXPECT_TRUE(set_enabled(dir.path(), "/new/brisvane", false)) << "disabling twice is not an error";
}

}  // namespace
}  // namespace brisvane::desktop::autostart
