// What the tray reads from the program and what its clicks do. Widgets stay
// out of here: the GTK side passes clicked ids in and sets menus built from
// tray_state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "tray/menu_model.hpp"

namespace brisvane::desktop::tray {

// The menu's inputs, read fresh: devices with online flags, the sync key,
// the held clip's sender and the pause flag.
TrayState tray_state(App& app);

struct TrayPorts {
  // Sends the clipboard to these devices; failures are the port's to report.
  std::function<void(std::vector<std::string> ids)> send_clipboard;
  // Opens the file or folder picker for the device.
  std::function<void(const std::string& id, bool folder)> pick;
  std::function<void()> take_held;
  std::function<void()> open_window;
  // Rebuilds the menu.
  std::function<void()> refresh;
  // Saves what usage data has gathered; called before the program ends.
  std::function<void()> flush_usage;
};

// Runs the click on the entry `id`. UI thread.
void on_tray_click(App& app, const std::string& id, const TrayPorts& ports);

// "Send files…" or "Send folder…" to the device; returns at once (the UI
// thread calls it). The picker waits its turn in App's picker lane, behind
// any picker of the page, and opens as the page's picker for sending does.
// What was picked is sent in App's send lane, in order with the page's
// sends. The end is notified once: "Sent" with the count of files, or
// "Sending failed" with the first error, also when the send ended by a
// thrown failure. A cancelled picker does nothing.
void pick_and_send(const std::shared_ptr<App>& app, const std::string& device_id, bool folder);

// "Send clipboard" to these devices, on a thread of its own (reading the
// clipboard waits for the UI thread); returns at once. Only a failure is
// notified, "Clipboard not sent" with its reason, also when the send ended
// by a thrown failure or its thread could not start; a send that went out is
// silent.
void send_clipboard_from_tray(const std::shared_ptr<App>& app, std::vector<std::string> ids);

// The held clip onto the clipboard, as the page's "Copy it" does, on a
// thread of its own (the clipboard write waits for the UI thread); returns
// at once. A failed write keeps the clip.
void take_held_from_tray(const std::shared_ptr<App>& app);

}  // namespace brisvane::desktop::tray
