// The clipboard's state and the steps around reading, writing and sending.
#include "clipboard_service.hpp"

#include <thread>
#include <utility>

namespace brisvane {

namespace {

void default_sleep(std::chrono::milliseconds pause) {
  std::this_thread::sleep_for(pause);
}

}  // namespace

std::shared_ptr<ClipboardService> ClipboardService::create(std::shared_ptr<ClipboardAccess> access,
                                                           ClipboardHooks hooks, MonoClock clock,
                                                           SleepFn sleep) {
  // Defaults are filled in here, so later calls never test for unset hooks.
  if (!hooks.paused) hooks.paused = [] { return false; };
  if (!sleep) sleep = default_sleep;
  // Built with new because the constructor is private. Shared ownership is needed for
  // shared_from_this in start_watcher.
  return std::shared_ptr<ClipboardService>(new ClipboardService(
      std::move(access), std::move(hooks), std::move(clock), std::move(sleep)));
}

ClipboardService::ClipboardService(std::shared_ptr<ClipboardAccess> access, ClipboardHooks hooks,
                                   MonoClock clock, SleepFn sleep)
    : access_(std::move(access)),
      hooks_(std::move(hooks)),
      clock_(std::move(clock)),
      sleep_(std::move(sleep)),
      sender_(hooks_.send) {}

bool ClipboardService::paused() const {
  return hooks_.paused();
}

void ClipboardService::record_refusal(const std::vector<std::string>& peer_ids,
                                      const RefusedImage& image) {
  std::vector<std::string> names;
  for (const std::string& id : peer_ids) {
    // Ids that have no name are left out. When none is named, no entry is written and the image is
    // not remembered.
    if (auto name = hooks_.peer_name(id)) names.push_back(std::move(*name));
  }
  if (names.empty()) return;
  // One entry a copy, and none for the same image offered again: an owner
  // that takes the clipboard over and over (a clipboard manager does) would
  // otherwise push received files out of the history.
  {
    auto last = last_refused_.lock();
    // An empty optional never equals the image, so the first refusal is always recorded. The lock
    // ends before history_add, so no lock is held while the hook runs.
    if (*last == image) return;
    *last = image;
  }
  const std::string why = kImageTooLarge;
  if (names.size() == 1) {
    // The entry the engine writes for a device a send failed to reach.
    hooks_.history_add("error", "Clipboard to " + names.front() + " failed: " + why);
  } else {
    // For two devices this writes "Clipboard not sent to 2 devices: the image is too large".
    hooks_.history_add("error",
                       "Clipboard not sent to " + std::to_string(names.size()) + " devices: " + why);
  }
}

ReadResult ClipboardService::read(bool include_images) {
  return read_clipboard(*access_, include_images, sleep_);
}

std::expected<void, std::string> ClipboardService::write(std::string_view mime, ByteSpan data) {
  return write_clipboard(*access_, guard_, clock_, mime, data);
}

// --- Watching -----------------------------------------------------------------

Status ClipboardService::start_watcher() {
  return spawn_named_thread("clipboard", 0,
                            [self = shared_from_this()] { self->run_watch_loop(); });
}

void ClipboardService::run_watch_loop() {
  // The subscriber only queues a token, so it never blocks. The work runs on this loop's thread,
  // one change at a time, and recv ends the loop once stop_watching closes the channel.
  access_->subscribe_owner_change([changes = changes_] { changes->send(1); });
  while (changes_->recv()) handle_change();
}

void ClipboardService::stop_watching() {
  changes_->close();
}

void ClipboardService::handle_change() {
  // Settings are read afresh at each change.
  const ClipboardSettings settings = hooks_.settings();
  if (!settings.auto_send || paused()) return;
  if (!hooks_.has_sync_key()) return;
  std::vector<std::string> ids = hooks_.online_peer_ids();
  if (ids.empty()) return;
  {
    auto guard = guard_.lock();
    // The lock is scoped so that it is not held during the read below.
    if (guard->ignore_until && clock_() < *guard->ignore_until) return;  // our own write
  }
  auto read = this->read(settings.sync_images);
  if (!read) {
    // Other read failures are dropped without any history entry.
    if (read.error().why == NoClip::ImageTooLarge) record_refusal(ids, read.error().image);
    return;
  }
  {
    auto guard = guard_.lock();
    // The digest is compared and stored under one lock, so a digest that send_clipboard_now
    // records is never overwritten in between.
    if (guard->last_digest == read->digest) return;
    guard->last_digest = read->digest;
  }
  // One shared, unchangeable clip serves every id the sender reaches.
  sender_.send(std::make_shared<const Clip>(std::move(read->clip)), ids);
}

bool ClipboardService::wait_sends_idle(std::chrono::milliseconds timeout) const {
  return sender_.wait_idle(timeout);
}

// --- Requests -----------------------------------------------------------------

std::expected<std::size_t, std::string> ClipboardService::send_clipboard_now(
    const std::vector<std::string>& peer_ids) {
  // Checked before reading, so an empty list never touches the clipboard.
  if (peer_ids.empty()) return std::unexpected(kNoDevicesOnline);
  auto read = this->read(hooks_.settings().sync_images);
  if (!read) {
    return std::unexpected(read.error().why == NoClip::ImageTooLarge ? kImageTooLarge
                                                                     : kNothingToSend);
  }
  // The digest is stored before the send, even one that fails, so the watcher does not send this
  // content again.
  guard_.lock()->last_digest = read->digest;
  auto sent = hooks_.send(read->clip.mime, read->clip.data, peer_ids);
  if (!sent) return std::unexpected(sent.error());
  // Reaching zero devices counts as a failure and gets no history entry.
  if (*sent == 0) return std::unexpected(kClipNotSent);
  hooks_.history_add(
      "sent", "Clipboard sent to " + std::to_string(*sent) + (*sent == 1 ? " device" : " devices"));
  return *sent;
}

}  // namespace brisvane
