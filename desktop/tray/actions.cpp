// The tray's state read and click handling.
#include "tray/actions.hpp"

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

}  // namespace brisvane::desktop::tray
