// Builds the tray menu model and reads the ids of clicked entries.
#include "app/fill.hpp"
#include "tray/menu_model.hpp"


namespace brisvane::desktop::tray {

// A missing sync key outranks the device count, so with no key the setup prompt shows even when
// devices are online; with a key, 3 online gives "3 devices online".
std::string status_text(bool has_sync_key, std::size_t online) {
  if (!has_sync_key) return "Set up a sync key to start";
  if (online == 0) return "No devices online";
  if (online == 1) return "1 device online";
  return fill("{} devices online", {std::to_string(online)});
}

namespace {

MenuEntry entry(EntryKind kind, std::string id, std::string label, bool enabled = true) {
  MenuEntry e;
  e.kind = kind;
  e.id = std::move(id);
  e.label = std::move(label);
  e.enabled = enabled;
  return e;
}

MenuEntry item(std::string id, std::string label, bool enabled = true) {
  return entry(EntryKind::item, std::move(id), std::move(label), enabled);
}

// A separator has an empty id, so fill_menu attaches no click handler to it.
MenuEntry separator() { return entry(EntryKind::separator, {}, {}); }

}  // namespace

// The online count feeds both the status line and whether "Send clipboard to all" is enabled. Each
// online device becomes a submenu whose children have ids "clip:", "files:" and "folder:" plus the
// device id, which action_for splits back apart. An offline device becomes a disabled item with an
// "off:" id, which action_for maps to none.
std::vector<MenuEntry> build_menu_model(const TrayState& state) {
  std::size_t online = 0;
  for (const TrayDevice& d : state.devices) online += d.online ? 1 : 0;

  std::vector<MenuEntry> menu;
  menu.push_back(item("status", status_text(state.has_sync_key, online), false));
  for (const TrayDevice& d : state.devices) {
    if (d.online) {
      MenuEntry sub = entry(EntryKind::submenu, {}, d.name);
      sub.children.push_back(item("clip:" + d.id, "Send clipboard"));
      sub.children.push_back(item("files:" + d.id, "Send files\u2026"));
      sub.children.push_back(item("folder:" + d.id, "Send folder\u2026"));
      menu.push_back(std::move(sub));
    } else {
      menu.push_back(item("off:" + d.id, d.name + " (offline)", false));
    }
  }
  menu.push_back(separator());
  menu.push_back(item("clip-all", "Send clipboard to all", online > 0));
  // The held-clip entry appears only while a sender's clip is held.
  if (state.held_from) menu.push_back(item("held", "Copy clipboard from " + *state.held_from));
  MenuEntry pause = entry(EntryKind::check, "pause", "Pause clipboard sync");
  pause.checked = state.paused;
  menu.push_back(std::move(pause));
  menu.push_back(separator());
  menu.push_back(item("open", "Open Brisvane"));
  menu.push_back(item("quit", "Quit"));
  return menu;
}

// The id is split at the first colon, so a device id that itself has colons stays whole:
// "clip:a:b" gives send_clipboard for "a:b". Other prefixes, such as "off", fall through to the
// plain ids below. None of those has a colon, so they end in none, and so does "status".
TrayAction action_for(std::string_view id) {
  if (std::size_t colon = id.find(':'); colon != std::string_view::npos) {
    std::string_view prefix = id.substr(0, colon);
    std::string rest(id.substr(colon + 1));
    if (prefix == "clip") return {ActionKind::send_clipboard, rest};
    if (prefix == "files") return {ActionKind::pick_files, rest};
    if (prefix == "folder") return {ActionKind::pick_folder, rest};
  }
  if (id == "held") return {ActionKind::take_held, {}};
  if (id == "open") return {ActionKind::open, {}};
  if (id == "pause") return {ActionKind::pause, {}};
  if (id == "clip-all") return {ActionKind::clip_all, {}};
  if (id == "quit") return {ActionKind::quit, {}};
  return {};
}

// Only a count of exactly one drops the "s": 0 gives "0 files".
std::string files_sent_text(std::size_t count) {
  return fill("{} file{}", {std::to_string(count), count == 1 ? "" : "s"});
}

}  // namespace brisvane::desktop::tray
