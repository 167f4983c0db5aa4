// Engine events to page events and desktop actions.
#include "app/fill.hpp"
#include "app/forwarding.hpp"

#include <filesystem>
#include <type_traits>
#include <utility>
#include <variant>

#include "analytics/contract.hpp"
#include "history.hpp"
#include "lib/text.hpp"

namespace brisvane::desktop {

OrderedJson peer_list_json(const std::vector<PeerView>& peers) {
  OrderedJson list = OrderedJson::array();
  for (const PeerView& p : peers) {
    OrderedJson j;
    j["id"] = p.id;
    j["name"] = p.name;
    j["platform"] = p.platform;
    j["ip"] = p.ip;
    j["online"] = p.online;
    list.push_back(std::move(j));
  }
  return list;
}

std::string path_last_component_text(const std::string& path) {
  std::filesystem::path p(path);
  // "dir/" names dir on Linux; a path of only slashes or "." / ".." names none.
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  std::string name = p.filename().string();
  if (name == "." || name == "..") return {};
  return clean_utf8(name);
}

void hold_clip(App& app, std::string from, std::string mime, Bytes data) {
  history_add(*app.engine, "clip", fill("Clipboard from {} is waiting", {from}));
  std::string name = from;
  {
    auto held = app.held.lock();
    *held = HeldClip{std::move(from), std::move(mime), std::move(data)};
  }
  app.page.emit("held", OrderedJson(name));
  app.seams.refresh_tray();
}

namespace {

void on_clip_received(App& app, events::ClipReceived clip) {
  Settings settings = settings_snapshot(*app.engine);
  if (settings.auto_receive_clipboard && !app.paused.load()) {
    TextResult written = app.seams.write_clipboard(clip.mime, clip.data);
    if (written) {
      history_add(*app.engine, "clip", fill("Clipboard from {}", {clip.from}));
      return;
    }
    app.analytics->error_event(usage::kErrorClipboardWriteFailed, usage::kComponentClipboard);
    history_add(*app.engine, "error", fill("Clipboard from {} not copied: {}", {clip.from, written.error()}));
    // The sender is told that the clip arrived: keep it, so that "Copy it"
    // can try again, instead of losing the only copy; unless the clip itself
    // was refused, which would fail the same way at every try.
    if (!clip_write_may_succeed_later(written.error())) return;
  } else if (auto refused = app.seams.clip_refusal(clip.mime, clip.data)) {
    history_add(*app.engine, "error", fill("Clipboard from {} not copied: {}", {clip.from, *refused}));
    return;
  }
  hold_clip(app, std::move(clip.from), std::move(clip.mime), std::move(clip.data));
}

}  // namespace

void on_engine_event(const AppCell& cell, EngineEvent event) {
  std::shared_ptr<App> app = cell.get();
  if (!app) return;
  std::visit(
      [&](auto&& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, events::Transfer>) {
          app->analytics->add_transfer(e);
        } else if constexpr (std::is_same_v<T, events::PeersChanged>) {
          app->seams.update_file_manager_menu();
          app->seams.refresh_tray();
          app->page.emit("peers", peer_list_json(peers_snapshot(*app->engine)));
          app->page.emit("relay", OrderedJson(relay_status(*app->engine)));
        } else if constexpr (std::is_same_v<T, events::History>) {
          app->page.emit("history", entry_json(e.entry));
        } else if constexpr (std::is_same_v<T, events::Progress>) {
          OrderedJson j;
          j["label"] = e.label;
          j["done"] = e.done;
          j["total"] = e.total;
          j["finished"] = e.finished;
          // Tells apart two transfers that show the same label.
          j["id"] = e.id;
          app->page.emit("progress", j);
        } else if constexpr (std::is_same_v<T, events::ClipReceived>) {
          on_clip_received(*app, std::move(e));
        } else if constexpr (std::is_same_v<T, events::FileReceived>) {
          app->notify(fill("Received from {}", {e.from}), path_last_component_text(e.path));
        }
      },
      std::move(event));
}

}  // namespace brisvane::desktop
