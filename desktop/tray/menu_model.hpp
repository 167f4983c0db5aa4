// The tray menu as plain data: what the icon's menu shows for a given state,
// and what a click on an entry asks for. The GTK side only turns this model
// into widgets, so everything the user sees is checked without a display.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::desktop::tray {

struct TrayDevice {
  std::string id;
  std::string name;
  bool online = false;
};

// What the menu is built from, read fresh at every rebuild.
struct TrayState {
  bool has_sync_key = false;
  std::vector<TrayDevice> devices;      // in the engine's order
  std::optional<std::string> held_from;  // sender of a held clip
  bool paused = false;
};

enum class EntryKind { item, check, submenu, separator };

struct MenuEntry {
  EntryKind kind = EntryKind::item;
  std::string id;     // empty for separators and submenus
  std::string label;  // shown as is, no access-key markers
  bool enabled = true;
  bool checked = false;
  std::vector<MenuEntry> children;

  bool operator==(const MenuEntry&) const = default;
};

// "Set up a sync key to start", "No devices online", "1 device online" or
// "{} devices online".
std::string status_text(bool has_sync_key, std::size_t online);

// The whole menu, top to bottom.
std::vector<MenuEntry> build_menu_model(const TrayState& state);

enum class ActionKind { none, send_clipboard, pick_files, pick_folder, take_held, open, pause, clip_all, quit };

struct TrayAction {
  ActionKind kind = ActionKind::none;
  std::string device_id;  // for send_clipboard, pick_files, pick_folder

  bool operator==(const TrayAction&) const = default;
};

// What a click on the entry with this id asks for; unknown ids ask for nothing.
TrayAction action_for(std::string_view id);

// "Sent" body for a file send: "1 file", "4 files".
std::string files_sent_text(std::size_t count);

}  // namespace brisvane::desktop::tray
