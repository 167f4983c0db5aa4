// The places where pieces of the program that are built separately plug in:
// tray, file-manager menu, autostart, relay, clipboard and the
// batching of "--send-to" hand-offs. Each default is what the program does
// while that piece is missing; a piece replaces its members when it lands.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api.hpp"
#include "lib/bytes.hpp"

namespace brisvane::desktop {

struct App;

struct Seams {
  // --- Tray (not built yet: no icon, so no tray host either) ---
  // Creates the icon and its menu; an error stops setup.
  std::function<TextResult()> create_tray = [] { return TextResult{}; };
  // Rebuilds the menu from the current state; returns at once.
  std::function<void()> refresh_tray = [] {};
  // True while a tray host shows the icon. Without one, closing the window
  // ends the program, since nothing else could bring it back or quit it.
  std::function<bool()> tray_host_present = [] { return false; };

  // --- File-manager "Send with" menu (not built yet) ---
  std::function<void()> update_file_manager_menu = [] {};

  // --- Log-on start (not built yet) ---
  std::function<bool()> is_autostart_enabled = [] { return false; };
  // Rewrites an enabled entry with the current program path.
  std::function<void()> refresh_autostart = [] {};

  // --- Relay (not built yet; its status comes from the engine) ---
  // Starts the relay's channels and threads after the engine's network side.
  std::function<void()> start_relay = [] {};

  // --- Clipboard (the defaults: a program without clipboard access) ---
  // Puts a received clip on the clipboard (blocks until done); the error
  // text goes into history as it is.
  std::function<TextResult(std::string_view mime, ByteSpan data)> write_clipboard =
      [](std::string_view, ByteSpan) { return TextResult(std::unexpected("the clipboard is not available")); };
  // Makes the clipboard's state for `app` and starts the thread that sends
  // clipboard changes.
  std::function<void(const std::shared_ptr<App>& app)> start_clipboard_watcher = [](const std::shared_ptr<App>&) {};
  // Reads the clipboard and sends it to these devices: how many took it, or
  // the text to show. Blocks; never on the UI thread.
  std::function<std::expected<std::size_t, std::string>(const std::vector<std::string>& peer_ids)>
      send_clipboard_now = [](const std::vector<std::string>&) {
        return std::expected<std::size_t, std::string>(std::unexpected("the clipboard is not available"));
      };

  // --- The page's commands: dialogs, file manager, browser ---
  // Blocking, never on the UI thread: opens the native picker (one folder,
  // or one or more files) on the UI thread and waits until it closes. The
  // local paths picked, in the dialog's order; empty when cancelled.
  std::function<std::vector<std::filesystem::path>(bool folder)> pick =
      [](bool) { return std::vector<std::filesystem::path>{}; };
  // UI thread, returns at once: shows an existing item in the file manager
  // (a folder opened, a file selected in its folder). Never opens a file.
  std::function<void(const std::filesystem::path& item, bool is_folder)> show_in_file_manager =
      [](const std::filesystem::path&, bool) {};
  // UI thread: opens the privacy page shipped with the program in the browser.
  std::function<void()> open_privacy_page = [] {};
  // UI thread: whether the desktop has a file manager, and a browser, for
  // the two above; without one they could only do nothing.
  std::function<bool()> file_manager_available = [] { return true; };
  std::function<bool()> browser_available = [] { return true; };
  // Adds (true) or removes (false) the log-on start; an error's text.
  std::function<TextResult(bool on)> set_autostart =
      [](bool) { return TextResult(std::unexpected("Starting at log-on is not available.")); };
  // Blocking: asks `address` for a device with this sync key (add_address).
  std::function<bool(Engine& engine, Ipv4 address)> probe_address = [](Engine& engine, Ipv4 address) {
    return add_address_probe(engine, address);
  };

  // --- "--send-to" batches (not built yet) ---
  // A new batch for this device was created; its thread collects and sends it.
  std::function<void(const std::string& device_id)> start_send_to_batch = [](const std::string&) {};
};

}  // namespace brisvane::desktop
