// The file-manager menu: key layout, exported service menu and scripts, and
// when the menu is written again.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "filemanager/menu_devices.hpp"
#include "filemanager/menu_update.hpp"
#include "filemanager/menu_writer.hpp"
#include "filemanager/registry.hpp"
#include "lib/file_read.hpp"
#include "lib/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace brisvane::desktop::filemanager {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// kB is written in upper case; the device tests below show such an id is still accepted and kept
// as written.
const std::string kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kB = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
const std::string kC = "16fd2706-8baf-433b-82eb-8c7fada847da";
// The space in the program path forces quoting wherever the path is written into a command.
const std::string kProgram = "/opt/Bris vane/bin/brisvane";

// Online defaults to false because most tests do not depend on it.
PeerView peer(std::string id, std::string name, bool online = false) {
  PeerView p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.online = online;
  return p;
}

// Each device's key sits under the menu's verb key at "\shell\<id>", where write_menu_keys puts
// it.
std::string device_key(std::string_view root, std::string_view id) {
  return verb_key(root) + "\\shell\\" + std::string(id);
}

TEST(KeyStore, BehavesLikeTheRegistry) {
  TempDir dir;
  KeyStore store(dir.path());
  // A value cannot be set before its key exists, so the result is empty.
  EXPECT_FALSE(store.set_value("A\\B", "x", "1").has_value()) << "setting a value needs the key";
  // Creating "A\B\C" also creates "A" and "A\B", and creating an existing key again still
  // succeeds.
  ASSERT_TRUE(store.create_key("A\\B\\C"));
  ASSERT_TRUE(store.create_key("A\\B"));  // existing keys are kept
  // The empty value name is the key's default value, and odd characters in value names are stored
  // as given.
  ASSERT_TRUE(store.set_value("A\\B", "", "default"));
  ASSERT_TRUE(store.set_value("A\\B", "Name/with\\odd*chars", "v"));
  ASSERT_TRUE(store.set_value("A\\B\\C", "x", ""));
  EXPECT_EQ(store.query_value("A\\B", ""), "default");
  EXPECT_EQ(store.query_value("A\\B", "Name/with\\odd*chars"), "v");
  EXPECT_EQ(store.query_value("A\\B\\C", "x"), "");
  EXPECT_EQ(store.query_value("A\\B", "missing"), std::nullopt);
  EXPECT_EQ(store.subkeys("A\\B"), std::vector<std::string>{"C"});
  // delete_tree removes the key with its subkeys but keeps the parent; a second delete reports
  // NotFound.
  ASSERT_TRUE(store.delete_tree("A\\B"));
  EXPECT_FALSE(store.key_exists("A\\B\\C"));
  EXPECT_TRUE(store.key_exists("A"));
  EXPECT_EQ(store.delete_tree("A\\B").error().kind, IoKind::NotFound);
}

TEST(FileManagerMenu, SignatureSortsByIdAndKeepsNamesAsStored) {
  EXPECT_EQ(menu_signature(true, {}), "true|");
  // The format is the enabled flag, "|", then each device sorted by id as length-prefixed id and
  // name: " x&y " is stored as "5: x&y " with its spaces.
  EXPECT_EQ(menu_signature(false, {peer("b", " x&y "), peer("a", "Z")}), "false|1:a1:Z1:b5: x&y ");
  // A name that looks like more devices gives another signature than those devices.
  const std::string id1 = "0b0f3c5e-8a7d-4d21-9a3e-2f6b1c9d7e10";
  const std::string id2 = "6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";
  // Because of the length prefixes, a name holding separators or another id cannot produce the
  // same signature as two real devices.
  EXPECT_NE(menu_signature(true, {peer(id1, "a;" + id2 + "=b")}), menu_signature(true, {peer(id1, "a"), peer(id2, "b")}));
  EXPECT_NE(menu_signature(true, {peer(id1, "a2:" + id2 + "1:b")}), menu_signature(true, {peer(id1, "a"), peer(id2, "b")}));
  EXPECT_NE(menu_signature(true, {peer("a", "b=c")}), menu_signature(true, {peer("a=b", "c")}));
  // Online state is not part of it.
  EXPECT_EQ(menu_signature(true, {peer("a", "n", true)}), menu_signature(true, {peer("a", "n", false)}));
}

TEST(FileManagerMenu, CleanedNames) {
  struct Case {
    std::string stored;
    std::string shown;
  };
  std::vector<Case> cases = {
      {"Laptop", "Laptop"},
      {"  Tab\tbed\x01 ", "Tabbed"},
      {"\u200bZero\u202ewidth\ufeff", "Zerowidth"},
      {" \t\x02\u2060 ", "device"},
      {"", "device"},
      {std::string(100, 'x'), std::string(60, 'x')},
      {std::string(59, 'a') + "ééé", std::string(59, 'a') + "é"},  // counted in characters, not bytes
      {"bad\xff", "bad\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleaned_device_name(c.stored), c.shown) << c.stored;
}

// A name made only of control characters falls back to "device", and "&" is doubled in the
// device's verb.
TEST(FileManagerMenu, KeyTreeForNamesOfEveryKind) {
  struct Case {
    std::string name;
    std::string verb;  // the device's MUIVerb
  };
  std::vector<Case> cases = {
      {"Plain", "Send to Plain"},
      {"Tom & Jerry", "Send to Tom && Jerry"},
      {"\"quoted\" 'name'", "Send to \"quoted\" 'name'"},
      {"a/b\\c", "Send to a/b\\c"},
      {"Büro 東京", "Send to Büro 東京"},
      {"\x01\x02", "Send to device"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    KeyStore store(dir.path());
    write_menu_keys(store, kProgram, menu_devices({peer(kA, c.name)}), true);
    for (std::string_view root : kRoots) {
      std::string verb = verb_key(root);
      // Both roots in kRoots get the same parent verb, whose subcommands come from the shell
      // subkeys rather than a list in SubCommands.
      EXPECT_EQ(store.query_value(verb, "MUIVerb"), "Send with Brisvane");
      EXPECT_EQ(store.query_value(verb, "Icon"), "\"" + kProgram + "\",0");
      EXPECT_EQ(store.query_value(verb, "MultiSelectModel"), "Player");
      EXPECT_EQ(store.query_value(verb, "SubCommands"), "");
      std::string key = device_key(root, kA);
      EXPECT_EQ(store.query_value(key, "MUIVerb"), c.verb) << c.name;
      EXPECT_EQ(store.query_value(key, "Icon"), "\"" + kProgram + "\",0");
      EXPECT_EQ(store.query_value(key, "MultiSelectModel"), "Player");
      // The file placeholder "%1" is quoted so a path with spaces reaches the program as one
      // argument after the device id.
      EXPECT_EQ(store.query_value(key + "\\command", ""), "\"" + kProgram + "\" --send-to " + kA + " \"%1\"");
    }
  }
}

TEST(FileManagerMenu, OnlyUuidDevicesSortedByName) {
  std::vector<PeerView> peers = {peer(kC, "beta"), peer("not-a-uuid", "alpha"), peer(kB, "Alpha"),
                                 peer(kA, "beta")};
  // The peer whose id is not a UUID is dropped; the rest sort by name in byte order, and ties fall
  // back to id order.
  std::vector<MenuDevice> devices = menu_devices(peers);
  // Byte order: "Alpha" < "beta"; equal names keep id order (kA < kC).
  EXPECT_EQ(devices, (std::vector<MenuDevice>{{kB, "Alpha"}, {kA, "beta"}, {kC, "beta"}}));

  TempDir dir;
  KeyStore store(dir.path());
  write_menu_keys(store, kProgram, devices, true);
  // Subkeys come back in byte order of their names ("0f" < "16" < "7C"), not in the menu's order
  // by device name.
  EXPECT_EQ(store.subkeys(verb_key("*") + "\\shell"), (std::vector<std::string>{kA, kC, kB}));
  // Only devices without a UUID id: the old menu goes and nothing comes back.
  write_menu_keys(store, kProgram, menu_devices({peer("x", "y")}), true);
  EXPECT_FALSE(store.key_exists(verb_key("*")));
  EXPECT_FALSE(store.key_exists(verb_key("Directory")));
}

// dir is declared before homes so it is constructed first and its path exists when homes is built
// from it.
struct Homes {
  TempDir dir;
  XdgHomes homes{dir.path() / "config", dir.path() / "data"};
};

// The program path is always known, so updates are never held back waiting for it.
std::optional<std::string> fixed_program() { return kProgram; }

TEST(FileManagerMenu, SwitchingOffRemovesEverything) {
  Homes h;
  FileManagerMenu menu(h.homes, fixed_program, false);
  KeyStore store(menu.key_store_root());
  // update pulls its state through the callable: the enabled flag and the peer list.
  menu.update([] { return MenuState{true, {peer(kA, "Laptop")}}; });
  ASSERT_TRUE(store.key_exists(device_key("*", kA)));
  ASSERT_TRUE(fs::exists(kde_service_menu_path(h.homes.data_home)));
  ASSERT_TRUE(fs::exists(nautilus_scripts_dir(h.homes.data_home) / "Laptop"));
  // The key store is kept under the config home, so each test's folder holds all of it.
  EXPECT_TRUE(menu.key_store_root().string().starts_with(h.homes.config_home.string()));

  menu.update([] { return MenuState{false, {peer(kA, "Laptop")}}; });
  EXPECT_FALSE(store.key_exists(verb_key("*")));
  EXPECT_FALSE(store.key_exists(verb_key("Directory")));
  EXPECT_FALSE(fs::exists(kde_service_menu_path(h.homes.data_home)));
  // Switching off removes the whole scripts folder, not only the one script.
  EXPECT_FALSE(fs::exists(nautilus_scripts_dir(h.homes.data_home)));
}

TEST(FileManagerMenu, RewrittenOnlyWhenTheSignatureChanges) {
  Homes h;
  FileManagerMenu menu(h.homes, fixed_program, false);
  KeyStore store(menu.key_store_root());
  menu.update([] { return MenuState{true, {peer(kA, "Laptop", false)}}; });
  // Remove the written tree behind the menu's back: only a rewrite brings it back.
  ASSERT_TRUE(store.delete_tree(verb_key("*")));
  menu.update([] { return MenuState{true, {peer(kA, "Laptop", true)}}; });
  // Online state is left out of the signature, so this update writes nothing.
  EXPECT_FALSE(store.key_exists(verb_key("*"))) << "a change of online state alone must not rewrite";
  menu.update([] { return MenuState{true, {peer(kA, "Laptop 2", true)}}; });
  // A rename changes the signature, so the full tree is written again with the new name.
  EXPECT_EQ(store.query_value(device_key("*", kA), "MUIVerb"), "Send to Laptop 2");
}

TEST(FileManagerMenu, LeftAloneWithItsOwnDataFolder) {
  Homes h;
  FileManagerMenu first(h.homes, fixed_program, false);
  first.update([] { return MenuState{true, {peer(kA, "Laptop")}}; });
  // A menu constructed with true and given a switched-off state leaves what the first menu wrote
  // untouched.
  FileManagerMenu overridden(h.homes, fixed_program, true);
  overridden.update([] { return MenuState{false, {}}; });
  KeyStore store(first.key_store_root());
  EXPECT_EQ(store.query_value(device_key("Directory", kA), "MUIVerb"), "Send to Laptop");
  EXPECT_TRUE(fs::exists(nautilus_scripts_dir(h.homes.data_home) / "Laptop"));
}

TEST(FileManagerMenu, ReplacedProgramWritesNothingUntilItsPathIsKnown) {
  Homes h;
  std::optional<std::string> path;
  // While the callable returns no path, update writes nothing and must not record the signature,
  // or the same state would later be skipped.
  FileManagerMenu menu(h.homes, [&] { return path; }, false);
  KeyStore store(menu.key_store_root());
  menu.update([] { return MenuState{true, {peer(kA, "Laptop")}}; });
  EXPECT_FALSE(store.key_exists(verb_key("*")));
  path = kProgram;
  menu.update([] { return MenuState{true, {peer(kA, "Laptop")}}; });
  EXPECT_TRUE(store.key_exists(device_key("*", kA))) << "the same state must be written once the path is known";
}

TEST(FileManagerMenu, ConcurrentUpdatesEndWithTheNewestState) {
  Homes h;
  FileManagerMenu menu(h.homes, fixed_program, false);
  KeyStore store(menu.key_store_root());
  std::vector<PeerView> current = {peer(kA, "Old")};
  std::mutex m;
  // The lock lets the rename and the second update's read run on other threads without a data
  // race.
  auto read_current = [&] {
    std::lock_guard lk(m);
    return MenuState{true, current};
  };
  std::thread second;
  std::promise<void> second_done;
  // The first update reads the old list; while it holds that, the device is
  // renamed and a second update starts. The second must wait for the first:
  // given a second to finish on its own, it must not, or the first would
  // then write the old list over the new one.
  menu.update([&] {
    // The first update takes the old list here, inside its own state callable, before the rename.
    MenuState old = read_current();
    {
      std::lock_guard lk(m);
      current = {peer(kA, "New")};
    }
    // The second update is started from inside the first, while the first still holds the old
    // list.
    second = std::thread([&] {
      menu.update(read_current);
      second_done.set_value();
    });
    // A timeout after one second is the pass case: the second update has to be blocked until the
    // first returns.
    EXPECT_EQ(second_done.get_future().wait_for(std::chrono::seconds(1)), std::future_status::timeout)
        << "the second update ran while the first still held its state";
    // Once this returns, the first writes "Old", then the blocked second runs and writes "New" on
    // top.
    return old;
  });
  second.join();
  // Both the keys and the KDE file must end up with the newest name.
  EXPECT_EQ(store.query_value(device_key("*", kA), "MUIVerb"), "Send to New");
  EXPECT_NE(read_whole_file(kde_service_menu_path(h.homes.data_home)).value_or("").find("Send to New"),
            std::string::npos);
}

// A menu file that cannot be written is logged with the reason, once; the
// files that could be written are.
TEST(FileManagerMenu, AFailedExportIsLoggedWithItsReason) {
  Homes h;
  fs::create_directories(h.homes.data_home);
  // A plain file named "nautilus" stands where the scripts' folder must be created, so only the
  // scripts fail.
  std::ofstream(h.homes.data_home / "nautilus") << "a file where the scripts' folder would go";
  FileManagerMenu menu(h.homes, fixed_program, false);
  ::testing::internal::CaptureStderr();
  menu.update([] { return MenuState{true, {peer(kA, "Laptop"), peer(kB, "Phone")}}; });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(kde_service_menu_path(h.homes.data_home)));
  // Two devices fail to export, yet exactly one line is logged.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("The file-manager menu could not be written: "), std::string::npos) << log;
  EXPECT_NE(log.find("folder " + (h.homes.data_home / "nautilus").string() + ": Not a directory"), std::string::npos)
      << log;
}

// The Exec line of a service menu action as a launcher splits it.
std::vector<std::string> launcher_argv(GKeyFile* kf, const char* group) {
  // This mirrors started_argv, but reports a missing Exec or a parse failure through test
  // expectations.
  gchar* exec = g_key_file_get_string(kf, group, "Exec", nullptr);
  EXPECT_NE(exec, nullptr);
  if (!exec) return {};
  gint argc = 0;
  gchar** argv = nullptr;
  EXPECT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
  g_free(exec);
  std::vector<std::string> out;
  for (gint i = 0; i < argc; ++i) {
    std::string a = argv[i], plain;
    // Field codes: "%%" is a literal percent sign.
    for (std::size_t k = 0; k < a.size(); ++k) {
      plain += a[k];
      if (a[k] == '%' && k + 1 < a.size() && a[k + 1] == '%') ++k;
    }
    out.push_back(plain);
  }
  g_strfreev(argv);
  return out;
}

TEST(FileManagerMenu, KdeServiceMenuReadsBackAsWritten) {
  // The program path mixes quotes, "$", "%" and a backslash, each of which needs its own escaping
  // in an Exec line.
  const std::string program = "/home/u/My \"Apps\"/$HOME/100%/back\\slash/brisvane";
  std::vector<MenuDevice> devices = menu_devices({peer(kA, "Tom & Jerry"), peer(kC, "Back\\slash")});
  Result<std::string> text = kde_service_menu_text(program, devices);
  ASSERT_TRUE(text) << text.error().text;
  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(kf, text->data(), text->size(), G_KEY_FILE_NONE, nullptr)) << *text;
  gchar* submenu = g_key_file_get_string(kf, "Desktop Entry", "X-KDE-Submenu", nullptr);
  EXPECT_STREQ(submenu, "Send with Brisvane");
  g_free(submenu);
  gchar* actions = g_key_file_get_string(kf, "Desktop Entry", "Actions", nullptr);
  // Action numbers follow menu order: "Back\slash" sorts before "Tom & Jerry", so brisvane0 is kC.
  EXPECT_STREQ(actions, "brisvane0;brisvane1;");
  g_free(actions);
  struct Want {
    const char* group;
    const char* name;
    std::string id;
  };
  for (const Want& w : {Want{"Desktop Action brisvane0", "Send to Back\\slash", kC},
                        Want{"Desktop Action brisvane1", "Send to Tom && Jerry", kA}}) {
    gchar* name = g_key_file_get_string(kf, w.group, "Name", nullptr);
    EXPECT_STREQ(name, w.name);
    g_free(name);
    // The trailing "%f" stays a field code for the file, while "%" in the program path reads back
    // as a single sign.
    EXPECT_EQ(launcher_argv(kf, w.group), (std::vector<std::string>{program, "--send-to", w.id, "%f"}));
  }
  g_key_file_free(kf);
}

TEST(FileManagerMenu, ControlCharactersInTheProgramPathAreRefused) {
  // A newline in the path would end the key-file line early, so the text is refused with an error.
  Result<std::string> text = kde_service_menu_text("/opt/bad\npath", menu_devices({peer(kA, "x")}));
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().text.find("control character"), std::string::npos);
}

TEST(FileManagerMenu, ScriptNamesAreFileNamesAndUnique) {
  std::vector<MenuDevice> devices = {{kA, "a/b"}, {kB, "ab"}, {kC, "ab"}, {kA, "/"}, {kB, ".."}, {kC, "x"}};
  // Slashes are removed, names left empty or ".." become "device", and repeats get " (2)", " (3)"
  // in input order.
  EXPECT_EQ(script_names(devices),
            (std::vector<std::string>{"ab", "ab (2)", "ab (3)", "device", "device (2)", "x"}));
}

TEST(FileManagerMenu, NautilusScriptStartsTheProgramOncePerItem) {
  Homes h;
  // A stand-in program that records each start's arguments in a file of its own.
  fs::path log_dir = h.dir.path() / "starts";
  fs::create_directories(log_dir);
  // The program's folder has a quote and "$" so the script must quote the path it calls.
  fs::path program = h.dir.path() / "odd 'dir' $x" / "brisvane";
  fs::create_directories(program.parent_path());
  {
    std::ofstream out(program);
    // The script writes its arguments one per line into a file named by its process id, so each
    // start leaves its own record.
    out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << log_dir.string() << "/start-$$\"\n";
  }
  ::chmod(program.c_str(), 0755);
  ASSERT_TRUE(export_menus(h.homes.data_home, program.string(), menu_devices({peer(kA, "Tom's/Phone")}), true));
  // The slash is stripped from the script name while the apostrophe stays.
  fs::path script = nautilus_scripts_dir(h.homes.data_home) / "Tom'sPhone";
  ASSERT_TRUE(fs::exists(script));
  // The script must be executable, or the file manager could not run it.
  EXPECT_TRUE((fs::status(script).permissions() & fs::perms::owner_exec) != fs::perms::none);

  // Three items, one beginning with "-", must each start the program once with the device id and
  // exactly that item.
  ToolRun run = run_tool_with_deadline(script.string(), {"/tmp/one file", "/tmp/two\"file", "-dash"},
                                       std::chrono::seconds(60));
  ASSERT_EQ(run.start, ToolStart::Ran);
  ASSERT_FALSE(run.timed_out);
  // A multiset is compared because the starts may finish in any order.
  std::multiset<std::string> starts;
  for (const fs::directory_entry& e : fs::directory_iterator(log_dir)) starts.insert(read_whole_file(e.path()).value());
  EXPECT_EQ(starts, (std::multiset<std::string>{"--send-to\n" + kA + "\n/tmp/one file\n",
                                                "--send-to\n" + kA + "\n/tmp/two\"file\n",
                                                "--send-to\n" + kA + "\n-dash\n"}));
}

}  // namespace
}  // namespace brisvane::desktop::filemanager
