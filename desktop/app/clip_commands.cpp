// Sending the clipboard on request and copying the held clip.
#include "app/clip_commands.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "app/fill.hpp"

namespace brisvane::desktop {

std::expected<void, std::string> copy_held_clip(App& app) {
  std::optional<HeldClip> held = std::exchange(*app.held.lock(), std::nullopt);
  if (!held) return {};
  TextResult written = app.seams.write_clipboard(held->mime, held->data);
  if (!written) {
    history_add(*app.engine, "error",
                fill("Clipboard from {} not copied: {}", {held->from, written.error()}));
    // The only copy of the clip: keep it so that it can be tried again,
    // unless the clip itself was refused (it would fail at every try).
    std::optional<std::string> back;
    if (clip_write_may_succeed_later(written.error())) {
      auto slot = app.held.lock();
      if (!*slot) {
        back = held->from;
        *slot = std::move(held);
      }
    }
    if (back) app.page.emit("held", OrderedJson(*back));
  }
  app.seams.refresh_tray();
  if (!written) return std::unexpected(written.error());
  return {};
}

CommandAnswer cmd_send_clip(App& app, const Json& args) {
  std::vector<std::string> targets;
  auto peer = args.find("peer");
  if (peer != args.end() && peer->is_string()) {
    targets.push_back(peer->get<std::string>());
  } else {
    targets = online_peer_ids(*app.engine);
    // Nobody to send to: the clipboard is not even read.
    if (targets.empty()) return std::unexpected("No devices online.");
  }
  auto sent = app.seams.send_clipboard_now(targets);
  if (!sent) return std::unexpected(sent.error());
  return OrderedJson(*sent);
}

CommandAnswer cmd_copy_held(App& app, const Json&) {
  auto copied = copy_held_clip(app);
  if (!copied) return std::unexpected(copied.error());
  return OrderedJson(nullptr);
}

}  // namespace brisvane::desktop
