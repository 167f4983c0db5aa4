// The places where the program's platform pieces plug into its logic: tray,
// file-manager menu, log-on start, relay, clipboard, native dialogs and the
// batching of "--send-to" hand-offs. The program fills every member at
// start (desktop/main.cpp); each default here is what a program without that
// piece does, which is what headless tests get unless they set their own.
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

// The write errors that belong to the clipboard rather than to the clip: a
// clip refused with one of them is kept for another try.
inline constexpr const char* kClipboardNotAvailable = "the clipboard is not available";
inline constexpr const char* kClipboardLocked = "another app has the clipboard locked";
inline bool clip_write_may_succeed_later(std::string_view error) {
  return error == kClipboardNotAvailable || error == kClipboardLocked;
}

// What a native picker is for; where it opens depends on it.
enum class PickFor {
  Sending,         // files or a folder to send
  DownloadFolder,  // the folder received files go to
};

struct Seams {
  // --- Tray (default: no icon, so no tray host either) ---
  // Creates the icon and its menu; an error stops setup.
  std::function<TextResult()> create_tray = [] { return TextResult{}; };
  // Rebuilds the menu from the current state; returns at once.
  std::function<void()> refresh_tray = [] {};
  // True while a tray host shows the icon. Without one, closing the window
  // ends the program, since nothing else could bring it back or quit it.
  std::function<bool()> tray_host_present = [] { return false; };

  // --- File-manager "Send with" menu (default: none) ---
  std::function<void()> update_file_manager_menu = [] {};

  // --- Log-on start (default: never enabled) ---
  std::function<bool()> is_autostart_enabled = [] { return false; };
  // Rewrites an enabled entry with the current program path.
  std::function<void()> refresh_autostart = [] {};

  // --- Relay (default: not started; its status comes from the engine) ---
  // Starts the relay's channels and threads after the engine's network side.
  std::function<void()> start_relay = [] {};

  // --- Clipboard (the defaults: a program without clipboard access) ---
  // Puts a received clip on the clipboard (blocks until done); the error
  // text goes into history as it is. Only after kClipboardNotAvailable or
  // kClipboardLocked may the same clip be written later.
  std::function<TextResult(std::string_view mime, ByteSpan data)> write_clipboard =
      [](std::string_view, ByteSpan) { return TextResult(std::unexpected(kClipboardNotAvailable)); };
  // Why a received clip could never be put on the clipboard (an image that
  // lies about its chunks or whose pixels would be too large), checked
  // without decoding it; nothing when it may be written.
  std::function<std::optional<std::string>(std::string_view mime, ByteSpan data)> clip_refusal =
      [](std::string_view, ByteSpan) { return std::optional<std::string>(); };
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
  // or one or more files) for `purpose` on the UI thread and waits until it
  // closes. The local paths picked, in the dialog's order; empty when
  // cancelled.
  std::function<std::vector<std::filesystem::path>(bool folder, PickFor purpose)> pick =
      [](bool, PickFor) { return std::vector<std::filesystem::path>{}; };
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

  // --- "--send-to" batches (default: a batch is made but never sent) ---
  // A new batch for this device was created; its thread collects and sends it.
  std::function<void(const std::string& device_id)> start_send_to_batch = [](const std::string&) {};
};

}  // namespace brisvane::desktop
