// The clipboard's seams on GTK.
#include "shell/clipboard_wiring.hpp"

#include <memory>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "clipboard_service.hpp"
#include "engine_hooks.hpp"
#include "gtk_access.hpp"
#include "png_codec.hpp"
#include "lib/locked.hpp"
#include "lib/threads.hpp"

namespace brisvane::shell {

namespace {

struct ClipboardSlot {
  std::shared_ptr<GtkClipboardAccess> access;
  Locked<std::shared_ptr<ClipboardService>> service;
};

constexpr const char* kNotAvailable = desktop::kClipboardNotAvailable;

// The program keeps a clip for another try only after these errors.
static_assert(std::string_view(desktop::kClipboardNotAvailable) == kClipboardUnavailable);
static_assert(std::string_view(desktop::kClipboardLocked) == brisvane::kClipboardLocked);

}  // namespace

void wire_clipboard(desktop::Seams& seams, MainThread& main_thread) {
  // Each lambda copies this shared_ptr, so the slot lives as long as any seam that holds it.
  auto slot = std::make_shared<ClipboardSlot>();
  // The access runs its jobs on the main thread. main_thread is captured by reference, which is
  // why it must outlive the program.
  slot->access = std::make_shared<GtkClipboardAccess>(
      [&main_thread](std::function<void()> job) { main_thread.post(std::move(job)); });

  seams.write_clipboard = [slot](std::string_view mime, ByteSpan data) -> TextResult {
    // The snapshot is a shared_ptr copy, so the service stays alive for this write even if the
    // slot is reassigned meanwhile.
    std::shared_ptr<ClipboardService> service = slot->service.snapshot();
    // Before setup this returns kNotAvailable, one of the errors after which the clip is kept for
    // another try.
    if (!service) return std::unexpected(kNotAvailable);
    auto written = service->write(mime, data);
    if (!written) return std::unexpected(written.error());
    return {};
  };

  // Non-image types are never refused. An image passes only when inspect_png accepts it; a
  // TooLarge refusal maps to kImageTooLarge, and any other refusal maps to kUnreadableImage.
  seams.clip_refusal = [](std::string_view mime, ByteSpan data) -> std::optional<std::string> {
    if (!is_image_mime(mime)) return std::nullopt;
    auto shape = inspect_png(data);
    if (shape) return std::nullopt;
    log_line("clipboard: received image refused: " + shape.error().detail);
    return shape.error().kind == PngRefusal::TooLarge ? kImageTooLarge : kUnreadableImage;
  };

  seams.send_clipboard_now = [slot](const std::vector<std::string>& peer_ids) {
    std::shared_ptr<ClipboardService> service = slot->service.snapshot();
    // The explicit expected type lets this return match the type of the service's result.
    if (!service) return std::expected<std::size_t, std::string>(std::unexpected(kNotAvailable));
    return service->send_clipboard_now(peer_ids);
  };

  seams.start_clipboard_watcher = [slot](const std::shared_ptr<desktop::App>& app) {
    ClipboardHooks hooks = engine_clipboard_hooks(app->engine);
    // App keeps these seams, and so the service: the hooks hold App weakly.
    std::weak_ptr<desktop::App> weak = app;
    hooks.paused = [weak] {
      auto a = weak.lock();
      return a && a->paused.load();
    };
    std::shared_ptr<ClipboardService> service =
        ClipboardService::create(slot->access, std::move(hooks));
    *slot->service.lock() = service;
    if (Status started = service->start_watcher(); !started) {
      log_line("clipboard watcher not started: " + started.error().text);
    }
  };
}

}  // namespace brisvane::shell
