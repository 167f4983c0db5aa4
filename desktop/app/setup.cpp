// The order of the start.
#include "app/fill.hpp"
#include "app/setup.hpp"

#include <utility>

#include "app/command_line.hpp"
#include "app/forwarding.hpp"
#include "app/instance_lock.hpp"
#include "analytics/contract.hpp"
#include "analytics/device_facts.hpp"
#include "analytics/sender.hpp"

namespace brisvane::desktop {

std::string listen_failed_text(std::string_view system_error) {
  return fill("Could not listen on the network ({}). Is the old Brisvane still running?", {system_error});
}

Result<Running> setup_app(SetupInput input) {
  Running running;
  // Before anything reads or writes the data directory: a second engine on
  // the same files would overwrite the first one's settings and history.
  auto lock = acquire_instance_lock(input.data_dir);
  if (!lock) return std::unexpected(lock.error());
  running.instance_lock = std::move(*lock);

  // The cell exists before the engine so the engine's event callback can hold it from creation.
  // App is only placed in it once App is built below.
  running.cell = std::make_shared<AppCell>();
  std::shared_ptr<Engine> engine =
      engine_new(input.data_dir, [cell = running.cell](EngineEvent event) { on_engine_event(*cell, std::move(event)); });

  // A test's hooks replace the defaults. Otherwise the usage data opens with this computer's
  // device facts and the standard sender starts.
  std::shared_ptr<Analytics> analytics =
      input.open_usage_data ? input.open_usage_data(input.data_dir)
                            : Analytics::open(input.data_dir, read_device_facts());
  Status sender = input.start_usage_sender ? input.start_usage_sender(analytics) : start_usage_sender(analytics);
  // A sender that cannot start ends the setup, unlike a network failure below.
  if (!sender) return std::unexpected(sender.error());

  running.app = std::make_shared<App>(engine, std::move(analytics), *input.shell, input.seams, input.notify);
  running.cell->set(running.app);
  App& app = *running.app;

  // A tray error also ends the setup, before the network side is started.
  if (TextResult tray = app.seams.create_tray(); !tray) return std::unexpected(other_error(tray.error()));

  auto start = input.start_network ? input.start_network : [](const std::shared_ptr<Engine>& e) { return start_engine(e); };
  // The relay starts only after the network side has started. On failure the program goes on
  // without it: the listen error is recorded as a usage error event, added to history and shown as
  // a notification.
  if (Status started = start(engine); started) {
    app.seams.start_relay();
  } else {
    std::string message = listen_failed_text(started.error().text);
    app.analytics->error_event(usage::kErrorListenFailed, usage::kComponentEngine);
    history_add_error(*engine, message);
    app.notify(std::string(kNotConnectedTitle), message);
  }

  app.seams.update_file_manager_menu();
  // The log-on entry is rewritten only when it is enabled and the data directory is the default
  // one.
  if (!input.data_dir_overridden && app.seams.is_autostart_enabled()) app.seams.refresh_autostart();
  app.seams.start_clipboard_watcher(running.app);

  // This flag is read before anything can show the page. Until the first run is done, the window
  // opens even when the arguments would not open it.
  bool first_run_done = settings_snapshot(*engine).first_run_done;
  bool open = handle_args(app, input.args, input.cwd);
  if (open || !first_run_done) app.shell.open_window();
  return running;
}

}  // namespace brisvane::desktop
