// The tray menu for the states the user meets, and what clicks ask for.
#include "tray/menu_model.hpp"

#include <gtest/gtest.h>

namespace brisvane::desktop::tray {
namespace {

// Device ids used in the device entries and as the part after the colon in the ids that clicks
// produce.
const std::string kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kC = "16fd2706-8baf-433b-82eb-8c7fada847da";

// One line per entry: kind, id, label and flags; submenus indent children.
std::vector<std::string> render(const std::vector<MenuEntry>& menu, const std::string& indent = "") {
  std::vector<std::string> out;
  for (const MenuEntry& e : menu) {
    std::string line = indent;
    switch (e.kind) {
      // A separator renders only as "---" at the current indent, and `continue` skips the id,
      // label and children lines that follow.
      case EntryKind::separator: out.push_back(indent + "---"); continue;
      case EntryKind::submenu: line += "> "; break;
      // A check entry shows its state as a box before the id, so the paused state reads "[x] pause
      // …".
      case EntryKind::check: line += e.checked ? "[x] " : "[ ] "; break;
      case EntryKind::item: break;
    }
    // The id always comes first, so a submenu with an empty id leaves two spaces after its marker,
    // as in ">  Laptop".
    line += e.id + " " + e.label + (e.enabled ? "" : " (disabled)");
    out.push_back(line);
    // Children are rendered recursively with two more spaces of indent, so a device's actions
    // appear as "  clip:…" under its submenu line.
    for (std::string& child : render(e.children, indent + "  ")) out.push_back(std::move(child));
  }
  return out;
}

TEST(TrayMenu, StatesShowTheRightEntries) {
  struct Case {
    const char* what;
    TrayState state;
    std::vector<std::string> expected;
  };
  // Every state ends with the same separator, open and quit entries, so each case lists only what
  // comes before them.
  const std::vector<std::string> tail = {"---", "open Open Brisvane", "quit Quit"};
  auto with_tail = [&](std::vector<std::string> v) {
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // Together the cases show these rules: the status counts only online devices (2 of 3 in the
  // mixed case). An offline device becomes a disabled "off:" entry with no submenu. Devices keep
  // the order they were given rather than being sorted by name. "clip-all" is enabled once any
  // device is online, even without a key. A held clip adds a "held" entry, and pausing ticks the
  // check box.
  std::vector<Case> cases = {
      {"no key, no devices", {.has_sync_key = false},
       with_tail({"status Set up a sync key to start (disabled)", "---",
                  "clip-all Send clipboard to all (disabled)", "[ ] pause Pause clipboard sync"})},
      {"key, nobody online", {.has_sync_key = true, .devices = {{kA, "Laptop", false}}},
       with_tail({"status No devices online (disabled)", "off:" + kA + " Laptop (offline) (disabled)", "---",
                  "clip-all Send clipboard to all (disabled)", "[ ] pause Pause clipboard sync"})},
      {"one online",
       {.has_sync_key = true, .devices = {{kA, "Laptop", true}}},
       with_tail({"status 1 device online (disabled)", ">  Laptop", "  clip:" + kA + " Send clipboard",
                  "  files:" + kA + " Send files\u2026", "  folder:" + kA + " Send folder\u2026", "---",
                  "clip-all Send clipboard to all", "[ ] pause Pause clipboard sync"})},
      {"many, mixed, engine order kept, held clip, paused",
       {.has_sync_key = true,
        .devices = {{kC, "Zed & Co", true}, {kA, "A_b", false}, {kB, "Büro", true}},
        .held_from = "Zed & Co",
        .paused = true},
       with_tail({"status 2 devices online (disabled)", ">  Zed & Co", "  clip:" + kC + " Send clipboard",
                  "  files:" + kC + " Send files\u2026", "  folder:" + kC + " Send folder\u2026",
                  "off:" + kA + " A_b (offline) (disabled)", ">  Büro", "  clip:" + kB + " Send clipboard",
                  "  files:" + kB + " Send files\u2026", "  folder:" + kB + " Send folder\u2026", "---",
                  "clip-all Send clipboard to all", "held Copy clipboard from Zed & Co",
                  "[x] pause Pause clipboard sync"})},
      {"no key but a device online: status asks for a key, send-to-all still on",
       {.has_sync_key = false, .devices = {{kA, "Laptop", true}}},
       with_tail({"status Set up a sync key to start (disabled)", ">  Laptop", "  clip:" + kA + " Send clipboard",
                  "  files:" + kA + " Send files\u2026", "  folder:" + kA + " Send folder\u2026", "---",
                  "clip-all Send clipboard to all", "[ ] pause Pause clipboard sync"})},
  };
  // The case description is printed on a mismatch, so a failure names the state it came from.
  for (const Case& c : cases) EXPECT_EQ(render(build_menu_model(c.state)), c.expected) << c.what;
}

TEST(TrayMenu, StatusCounts) {
  // The first argument is whether a key exists and the second is the online count: zero, one and
  // many read differently, and without a key the count is ignored.
  EXPECT_EQ(status_text(true, 0), "No devices online");
  EXPECT_EQ(status_text(true, 1), "1 device online");
  EXPECT_EQ(status_text(true, 3), "3 devices online");
  EXPECT_EQ(status_text(false, 3), "Set up a sync key to start");
}

TEST(TrayMenu, ClickedIdsMapToActions) {
  struct Case {
    std::string id;
    TrayAction expected;
  };
  // Within a device action, the text before the first colon picks the action kind and the rest
  // becomes the id. Plain ids carry no device id. Entries that are shown but not actions
  // ("status", "off:"), unknown prefixes, a differently cased "Quit" and the empty id all give a
  // default TrayAction.
  std::vector<Case> cases = {
      {"clip:" + kA, {ActionKind::send_clipboard, kA}},
      {"files:" + kA, {ActionKind::pick_files, kA}},
      {"folder:" + kA, {ActionKind::pick_folder, kA}},
      {"clip:a:b", {ActionKind::send_clipboard, "a:b"}},  // split at the first colon only
      {"held", {ActionKind::take_held, ""}},
      {"open", {ActionKind::open, ""}},
      {"pause", {ActionKind::pause, ""}},
      {"clip-all", {ActionKind::clip_all, ""}},
      {"quit", {ActionKind::quit, ""}},
      {"status", {}},
      {"off:" + kA, {}},
      {"other:x", {}},
      {"Quit", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(action_for(c.id), c.expected) << c.id;
}

TEST(TrayMenu, FilesSentText) {
  // Only a count of exactly one takes the singular; zero reads as "0 files".
  EXPECT_EQ(files_sent_text(0), "0 files");
  EXPECT_EQ(files_sent_text(1), "1 file");
  EXPECT_EQ(files_sent_text(4), "4 files");
}

}  // namespace
}  // namespace brisvane::desktop::tray
