// The snapshot: settings, devices, history, staged paths, held clip, relay.
#include "app/snapshot.hpp"

#include <optional>
#include <string>
#include <vector>

#include "app/forwarding.hpp"
#include "brisvane_version.hpp"
#include "lib/keys.hpp"
#include "platform/host.hpp"

namespace brisvane::desktop {

OrderedJson snapshot_json(App& app) {
  Engine& engine = *app.engine;
  Settings settings = settings_snapshot(engine);
  // The first snapshot on a fresh installation marks the first run as done. A failed save is
  // ignored, and this call still answers with the value read above.
  if (!settings.first_run_done) {
    (void)update_settings(engine, [](Settings& s) { s.first_run_done = true; });
  }
  std::vector<std::string> staged = app.staged.snapshot();
  std::optional<std::string> held_from;
  {
    // The lock is held only long enough to copy the sender's name, and it is released before the
    // engine is queried below. held_from stays empty when no clip is held.
    auto held = app.held.lock();
    if (*held) held_from = (*held)->from;
  }
  // Only whether the key is long goes out as its own member; the key itself is also sent in
  // options.
  bool long_key = is_long_key(settings.sync_key);
  std::optional<bool> consent = app.analytics->consent_state();
  bool autostart = app.seams.is_autostart_enabled();
  bool paused = app.paused.load();
  std::vector<PeerView> peers = peers_snapshot(engine);
  std::vector<Entry> history = history_snapshot(engine);
  std::string relay = relay_status(engine);

  OrderedJson options;
  options["device_name"] = settings.device_name;
  options["sync_key"] = settings.sync_key;
  options["auto_send_clipboard"] = settings.auto_send_clipboard;
  options["auto_receive_clipboard"] = settings.auto_receive_clipboard;
  options["sync_images"] = settings.sync_images;
  options["download_folder"] = settings.download_folder;
  options["explorer_menu"] = settings.explorer_menu;
  options["autostart"] = autostart;
  options["paused"] = paused;
  // A setting that was never chosen counts as on.
  options["use_remote"] = settings.use_remote.value_or(true);

  OrderedJson history_list = OrderedJson::array();
  for (const Entry& e : history) history_list.push_back(entry_json(e));

  OrderedJson s;
  s["version"] = std::string(kProgramVersion);
  s["onboarded"] = settings.onboarded;
  // With no recorded consent the page gets null rather than false, so it can tell "never asked"
  // from "refused".
  s["analytics_consent"] = consent ? OrderedJson(*consent) : OrderedJson(nullptr);
  // These two members are constants on this platform and do not come from any state.
  s["remote_ui"] = false;
  s["file_menu"] = true;  // never a packaged installation on Linux
  s["platform"] = std::string(kPlatformWord);
  s["options"] = std::move(options);
  s["peers"] = peer_list_json(peers);
  s["history"] = std::move(history_list);
  s["staged"] = staged;
  // Null when no clip is held, otherwise the name recorded as the held clip's sender.
  s["held_from"] = held_from ? OrderedJson(*held_from) : OrderedJson(nullptr);
  s["long_key"] = long_key;
  s["relay_status"] = relay;
  return s;
}

}  // namespace brisvane::desktop
