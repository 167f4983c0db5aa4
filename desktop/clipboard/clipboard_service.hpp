// The desktop's clipboard: reading for sending, writing received clips, the
// watcher that sends new copies automatically, and sending the clipboard on
// request. (The held clip and "Copy it" belong to the program's App.)
//
// Threads: every operation blocks on the clipboard access, so none may run on
// the main thread (the GTK access answers there only while the main loop
// runs). No lock of this object is held while the clipboard, the engine or a
// hook is called, so hooks may call back into it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access.hpp"
#include "clip.hpp"
#include "lib/clock.hpp"
#include "lib/io_error.hpp"
#include "lib/locked.hpp"
#include "lib/threads.hpp"
#include "ordered_sender.hpp"
#include "read_write.hpp"

namespace brisvane {

// The settings the clipboard follows, read afresh at each use.
struct ClipboardSettings {
  bool auto_send = true;     // send new copies automatically
  bool auto_receive = true;  // put received clips on the clipboard
  bool sync_images = true;   // images too, not only text
};

// What the clipboard needs from the engine and from the rest of the desktop.
// engine_clipboard_hooks() fills the engine's hooks; an unset `paused` reads
// false.
struct ClipboardHooks {
  // Engine.
  std::function<ClipboardSettings()> settings;
  std::function<bool()> has_sync_key;
  std::function<std::vector<std::string>()> online_peer_ids;
  // The name of a paired device; nothing for an id that is not paired.
  std::function<std::optional<std::string>(const std::string& id)> peer_name;
  SendClipFn send;
  std::function<void(std::string_view kind, std::string_view text)> history_add;
  // Desktop.
  std::function<bool()> paused;
};

// Texts people see.
inline constexpr const char* kNoDevicesOnline = "No devices online.";
inline constexpr const char* kNothingToSend =
    "The clipboard is empty (or holds something Brisvane can't send).";
inline constexpr const char* kClipNotSent = "The clipboard could not be sent.";

class ClipboardService : public std::enable_shared_from_this<ClipboardService> {
 public:
  // `sleep` is the pause between read attempts (tests move a fake clock).
  static std::shared_ptr<ClipboardService> create(std::shared_ptr<ClipboardAccess> access,
                                                  ClipboardHooks hooks,
                                                  MonoClock clock = system_mono_clock(),
                                                  SleepFn sleep = {});

  ClipboardService(const ClipboardService&) = delete;
  ClipboardService& operator=(const ClipboardService&) = delete;

  // read_clipboard on this service's access.
  ReadResult read(bool include_images);
  // write_clipboard on this service's access and echo guard.
  std::expected<void, std::string> write(std::string_view mime, ByteSpan data);

  // --- Watching ---------------------------------------------------------------

  // Subscribes to clipboard changes and starts the thread "clipboard", which
  // runs the change steps for each change, one after another, until
  // stop_watching. Call once.
  Status start_watcher();
  // The watcher's loop, for a caller that runs it on a thread of its own.
  // Subscribes, then returns when stop_watching is called.
  void run_watch_loop();
  void stop_watching();

  // The steps for one clipboard change: nothing unless automatic sending is
  // on, sync is not paused, a key is set and some device is online (the
  // clipboard is not even read otherwise); a change within the echo window
  // of our own write is ignored; content with the digest of the last one
  // read or written is ignored; anything else is handed to the ordered
  // automatic sender for the devices online. An image refused for its size
  // is sent nowhere, and history gets one entry for the copy: "Clipboard not
  // sent to {n} devices: {}" with kImageTooLarge, or for a single device
  // "Clipboard to {name} failed: {}" as for a failed send. The image is
  // remembered: offered again (copied again, or taken over by a clipboard
  // manager), it gets no second entry.
  void handle_change();

  // Waits until every automatic send has ended (tests, quitting).
  bool wait_sends_idle(std::chrono::milliseconds timeout) const;

  // --- Requests ---------------------------------------------------------------

  // Reads the clipboard and sends it to `peer_ids`: the number of devices
  // reached, or kNoDevicesOnline, kNothingToSend, kImageTooLarge (nothing is
  // sent), the engine's error text, or kClipNotSent. A success adds the
  // history entry "Clipboard sent to {} device{}". The watcher will not send
  // this content again.
  std::expected<std::size_t, std::string> send_clipboard_now(
      const std::vector<std::string>& peer_ids);

 private:
  ClipboardService(std::shared_ptr<ClipboardAccess> access, ClipboardHooks hooks, MonoClock clock,
                   SleepFn sleep);

  bool paused() const;
  // The history entry for an image too large for any of `peer_ids`, unless
  // that image was recorded last time already.
  void record_refusal(const std::vector<std::string>& peer_ids, const RefusedImage& image);

  std::shared_ptr<ClipboardAccess> access_;
  ClipboardHooks hooks_;
  MonoClock clock_;
  SleepFn sleep_;
  Locked<ClipGuard> guard_;
  Locked<std::optional<RefusedImage>> last_refused_;
  OrderedClipSender sender_;
  std::shared_ptr<Channel<int>> changes_ = std::make_shared<Channel<int>>();
};

}  // namespace brisvane
