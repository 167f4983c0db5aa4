// The tray's state read and click handling.
#include "tray/actions.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/clip_commands.hpp"
#include "lib/threads.hpp"

namespace brisvane::desktop::tray {

TrayState tray_state(App& app) {
  TrayState state;
  state.has_sync_key = has_sync_key(*app.engine);
  for (PeerView& p : peers_snapshot(*app.engine)) state.devices.push_back({p.id, p.name, p.online});
  {
    auto held = app.held.lock();
    if (*held) state.held_from = (*held)->from;
  }
  state.paused = app.paused.load();
  return state;
}

void on_tray_click(App& app, const std::string& id, const TrayPorts& ports) {
  TrayAction action = action_for(id);
  switch (action.kind) {
    case ActionKind::send_clipboard: ports.send_clipboard({action.device_id}); break;
    case ActionKind::pick_files: ports.pick(action.device_id, false); break;
    case ActionKind::pick_folder: ports.pick(action.device_id, true); break;
    case ActionKind::take_held: ports.take_held(); break;
    case ActionKind::open: ports.open_window(); break;
    case ActionKind::pause: {
      // One atomic flip: two quick clicks never lose one.
      bool was = app.paused.load();
      while (!app.paused.compare_exchange_weak(was, !was)) {
      }
      ports.refresh();
      break;
    }
    case ActionKind::clip_all: ports.send_clipboard(online_peer_ids(*app.engine)); break;
    case ActionKind::quit:
      ports.flush_usage();
      app.shell.quit(0);
      break;
    case ActionKind::none: break;
  }
}

void pick_and_send(const std::shared_ptr<App>& app, const std::string& device_id, bool folder) {
  auto pick = [app, device_id, folder] {
    std::vector<std::filesystem::path> picked = app->seams.pick(folder, PickFor::Sending);
    if (picked.empty()) return;
    // The picker's turn ends here: the send waits in its own lane, and the
    // next picker may open meanwhile.
    auto send = [app, device_id, paths = std::move(picked)] {
      // A send that ends by a thrown failure (memory, an event handler) is
      // a failed send like a refused one: the tray's user hears of it as
      // the page's does from its answer.
      std::string title = "Sending failed";
      std::string body;
      if (auto thrown = failure_thrown_by([&] {
            FileSendReport report = send_files_to_peer(*app->engine, paths, device_id);
            if (report.failed_count == 0) {
              title = "Sent";
              body = files_sent_text(report.sent_count);
            } else {
              body = report.first_error.value_or("");
            }
          })) {
        title = "Sending failed";
        body = std::move(*thrown);
      }
      app->notify(std::move(title), std::move(body));
    };
    if (Status started = app->lanes.transfers.submit(std::move(send)); !started)
      app->notify("Sending failed", started.error().text);
  };
  if (Status started = app->lanes.picker.submit(std::move(pick)); !started)
    app->notify("Sending failed", started.error().text);
}

void send_clipboard_from_tray(const std::shared_ptr<App>& app, std::vector<std::string> ids) {
  if (ids.empty()) {
    app->notify("Clipboard not sent", "No devices online.");
    return;
  }
  auto send = [app, ids = std::move(ids)] {
    std::optional<std::string> why;
    if (auto thrown = failure_thrown_by([&] {
          if (auto sent = app->seams.send_clipboard_now(ids); !sent) why = sent.error();
        }))
      why = std::move(thrown);
    if (why) app->notify("Clipboard not sent", std::move(*why));
  };
  if (Status started = spawn_named_thread("tray-clip", 0, std::move(send)); !started)
    app->notify("Clipboard not sent", started.error().text);
}

void take_held_from_tray(const std::shared_ptr<App>& app) {
  // A failure of the write is the command's to report; one that throws is
  // logged by the thread and ends only it.
  if (Status started = spawn_named_thread("tray-held", 0, [app] { (void)copy_held_clip(*app); }); !started)
    log_failure("tray: the held clip was not taken", started.error().text);
}

}  // namespace brisvane::desktop::tray
