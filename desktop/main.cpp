// The program's main: one GtkApplication (a second launch hands its
// arguments and working directory to the running copy over D-Bus and ends),
// setup on the first command line, then the event loop until the program
// is told to end.
#include <gtk/gtk.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/sender.hpp"
#include "app/clip_commands.hpp"
#include "app/command_line.hpp"
#include "autostart/autostart.hpp"
#include "filemanager/menu_update.hpp"
#include "filemanager/send_to_batch.hpp"
#include "filemanager/xdg_homes.hpp"
#include "tray/actions.hpp"
#include "tray/tray_gtk.hpp"
#include "app/dispatcher.hpp"
#include "app/notifier.hpp"
#include "app/setup.hpp"
#include "app/window_events.hpp"
#include "app/worker_pool.hpp"
#include "paths.hpp"
#include "relay/relay.hpp"
#include "lib/clock.hpp"
#include "lib/locked.hpp"
#include "lib/threads.hpp"
#include "platform/folders.hpp"
#include "gtk_access.hpp"
#include "shell/clipboard_wiring.hpp"
#include "shell/drawing_env.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/libnotify_sink.hpp"
#include "shell/main_thread.hpp"
#include "shell/native_services.hpp"

namespace {

using namespace brisvane;

constexpr const char* kApplicationId = "org.brisvane.Brisvane";
constexpr std::size_t kBlockingThreads = 4;

struct Program {
  shell::MainThread main_thread;
  std::unique_ptr<shell::GtkShell> shell;
  std::unique_ptr<desktop::WorkerPool> pool;
  std::shared_ptr<desktop::Notifier> notifier;
  std::optional<desktop::Running> running;
  std::unique_ptr<desktop::Dispatcher> dispatcher;
  // Set once setup has returned; seams called before then wait for it on
  // the UI thread (their job is posted and runs after setup).
  Locked<std::weak_ptr<desktop::App>> app_slot;
  desktop::XdgHomes homes;
  std::unique_ptr<desktop::filemanager::FileManagerMenu> file_manager_menu;
  std::unique_ptr<desktop::tray::TrayIcon> tray;  // UI thread only
  // The folder the last pick for sending came from; memory only.
  Locked<std::filesystem::path> last_send_folder;
};

// Runs `fn` with App now, or on the UI thread once setup has made it.
void with_app(Program& p, std::function<void(const std::shared_ptr<desktop::App>&)> fn) {
  if (std::shared_ptr<desktop::App> app = p.app_slot.lock()->lock()) {
    fn(app);
    return;
  }
  p.shell->post([&p, fn = std::move(fn)] {
    if (std::shared_ptr<desktop::App> app = p.app_slot.lock()->lock()) fn(app);
  });
}

desktop::filemanager::BatchPorts batch_ports(const std::shared_ptr<desktop::App>& app) {
  std::shared_ptr<Engine> engine = app->engine;
  return desktop::filemanager::BatchPorts{
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .now = system_mono_clock(),
      .device_name = [engine](const std::string& id) -> std::optional<std::string> {
        std::optional<Peer> peer = find_peer(*engine, id);
        if (!peer) return std::nullopt;
        return peer->name;
      },
      .is_online =
          [engine](const std::string& id) {
            for (const std::string& online : online_peer_ids(*engine))
              if (online == id) return true;
            return false;
          },
      .announce_hello = [engine] { announce_hello(*engine); },
      .relay_connected = [engine] { return relay_connected(*engine); },
      .send_files = [engine](const std::vector<std::filesystem::path>& paths,
                             const std::string& id) { return send_files_to_peer(*engine, paths, id); },
      .notify = app->notify,
  };
}

void refresh_tray(Program& p) {
  p.shell->post([&p] {
    std::shared_ptr<desktop::App> app = p.app_slot.lock()->lock();
    if (app && p.tray) p.tray->set_menu(desktop::tray::build_menu_model(desktop::tray::tray_state(*app)));
  });
}

void tray_click(Program& p, const std::shared_ptr<desktop::App>& app, const std::string& id) {
  desktop::tray::TrayPorts ports{
      .send_clipboard = [app](std::vector<std::string> ids) {
        desktop::tray::send_clipboard_from_tray(app, std::move(ids));
      },
      .pick = [app](const std::string& device, bool folder) { desktop::tray::pick_and_send(app, device, folder); },
      .take_held = [app] { desktop::tray::take_held_from_tray(app); },
      .open_window = [app] { app->shell.open_window(); },
      .refresh = [&p] { refresh_tray(p); },
      .flush_usage = [app] { app->analytics->save_at_quit(); },
  };
  desktop::tray::on_tray_click(*app, id, ports);
}

desktop::Seams program_seams(Program& p) {
  desktop::Seams seams;
  seams.create_tray = [&p]() -> TextResult {
    std::filesystem::path icon_dir = std::filesystem::path(g_get_user_runtime_dir()) / "brisvane" / "icons";
    auto icon = desktop::tray::TrayIcon::create(
        icon_dir, desktop::tray::build_menu_model({}),
        [&p](const std::string& id) { with_app(p, [&p, id](const auto& app) { tray_click(p, app, id); }); });
    if (!icon) return std::unexpected(icon.error().text);
    p.tray = std::move(*icon);
    refresh_tray(p);
    return {};
  };
  seams.refresh_tray = [&p] { refresh_tray(p); };
  seams.tray_host_present = [&p] { return p.tray && p.tray->host_present(); };
  seams.update_file_manager_menu = [&p] {
    with_app(p, [&p](const std::shared_ptr<desktop::App>& app) {
      p.file_manager_menu->update([&app] {
        return desktop::filemanager::MenuState{settings_snapshot(*app->engine).explorer_menu,
                                               peers_snapshot(*app->engine)};
      });
    });
  };
  seams.is_autostart_enabled = [&p] { return desktop::autostart::is_enabled(p.homes.config_home); };
  seams.refresh_autostart = [&p] {
    if (std::optional<std::string> program = desktop::filemanager::current_program_path())
      (void)desktop::autostart::set_enabled(p.homes.config_home, *program, true);
  };
  seams.set_autostart = [&p](bool on) -> TextResult {
    // Only the entry that is written names the program; removing it needs
    // no path.
    std::optional<std::string> program = on ? desktop::filemanager::current_program_path() : std::string();
    if (!program)
      return std::unexpected(std::string(desktop::autostart::kCouldNotTurnOn) +
                             "the program's own path cannot be read.");
    if (Status st = desktop::autostart::set_enabled(p.homes.config_home, *program, on); !st)
      return std::unexpected(st.error().text);
    return {};
  };
  seams.start_relay = [&p] {
    with_app(p, [](const std::shared_ptr<desktop::App>& app) {
      if (Status st = start_relay(app->engine); !st)
        std::fprintf(stderr, "Brisvane: the relay did not start: %s\n", st.error().text.c_str());
    });
  };
  seams.start_send_to_batch = [&p](const std::string& device_id) {
    with_app(p, [device_id](const std::shared_ptr<desktop::App>& app) {
      auto batch = [app, device_id] {
        desktop::filemanager::run_send_to_batch(app->send_to_batches, app->device_locks, device_id,
                                                batch_ports(app));
      };
      if (Status started = spawn_named_thread("send-to", 0, std::move(batch)); !started)
        desktop::filemanager::drop_unstarted_batch(app->send_to_batches, device_id, started.error().text, app->notify);
    });
  };
  return seams;
}

std::vector<std::string> arguments_of(GApplicationCommandLine* command_line) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

int start(Program& p, GApplication* gapp, GApplicationCommandLine* command_line) {
  std::vector<std::string> argv = arguments_of(command_line);
  desktop::SetupInput input;
  input.shell = p.shell.get();
  input.notify = [n = p.notifier](std::string title, std::string body) { n->show(std::move(title), std::move(body)); };
  input.data_dir = locate_data_dir();
  input.data_dir_overridden = std::getenv("BRISVANE_DATA_DIR") != nullptr;
  p.homes = desktop::resolve_xdg_homes([](const char* name) { return std::getenv(name); }, home_dir());
  p.file_manager_menu = std::make_unique<desktop::filemanager::FileManagerMenu>(
      p.homes, desktop::filemanager::current_program_path, input.data_dir_overridden);
  input.seams = program_seams(p);
  if (!argv.empty()) input.args.assign(argv.begin() + 1, argv.end());
  if (const gchar* cwd = g_application_command_line_get_cwd(command_line)) input.cwd = cwd;
  input.seams.pick = [&p](bool folder, desktop::PickFor purpose) {
    // The download folder's chooser opens on it; a picker for sending opens
    // where the person picked from last, at first in the home folder: the
    // download folder holds what arrived, not what to send.
    std::filesystem::path start;
    if (purpose == desktop::PickFor::DownloadFolder) {
      if (std::shared_ptr<desktop::App> app = p.app_slot.lock()->lock())
        start = settings_snapshot(*app->engine).download_folder;
    } else {
      start = p.last_send_folder.snapshot();
    }
    std::vector<std::filesystem::path> picked =
        shell::pick_blocking(*p.shell, p.main_thread, folder, shell::picker_start_folder(start));
    if (purpose == desktop::PickFor::Sending && !picked.empty())
      *p.last_send_folder.lock() = picked.front().parent_path();
    return picked;
  };
  input.seams.show_in_file_manager = shell::show_in_file_manager;
  input.seams.open_privacy_page = shell::open_privacy_page;
  input.seams.file_manager_available = shell::file_manager_available;
  input.seams.browser_available = shell::browser_available;
  shell::wire_clipboard(input.seams, p.main_thread);
#ifdef BRISVANE_TEST_USAGE_URL
  // Only in the test build of the program: usage data goes to a stand-in
  // service on loopback instead of the address the build was configured with.
  input.start_usage_sender = [](const std::shared_ptr<Analytics>& analytics) {
    SenderOptions options;
    options.post = http_usage_poster(UsageService{BRISVANE_TEST_USAGE_URL, std::nullopt});
    return start_usage_sender(analytics, std::move(options));
  };
#endif

  auto running = desktop::setup_app(std::move(input));
  if (!running) {
    std::string text = running.error().text + "\n";
    g_application_command_line_printerr(command_line, "%s", text.c_str());
    p.shell->quit(1);
    return 1;
  }
  p.running = std::move(*running);
  *p.app_slot.lock() = p.running->app;
  // Stay alive when the last window closes; only an explicit end quits.
  g_application_hold(gapp);
  p.dispatcher = std::make_unique<desktop::Dispatcher>(p.running->app, *p.pool);
  std::shared_ptr<desktop::App> app = p.running->app;
  p.shell->set_hooks(shell::ShellHooks{
      .page_message = [&p](std::string_view text, desktop::PageLoad page) {
        p.dispatcher->handle_page_message(text, page);
      },
      .emit = [app](std::string_view name, const OrderedJson& payload) { desktop::on_shell_event(*app, name, payload); },
      .window_destroyed = [app] { desktop::on_window_destroyed(app.get()); },
      .window_failed = [app](const std::string& reason) { desktop::on_window_failed(*app, reason); },
  });
  return 0;
}

int on_command_line(GApplication* gapp, GApplicationCommandLine* command_line, gpointer program) {
  auto& p = *static_cast<Program*>(program);
  if (!p.running) {
    if (p.shell->exit_code() != 0) return 1;
    return start(p, gapp, command_line);
  }
  // A second launch: its arguments as typed, relative to its own folder.
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  desktop::handle_second_launch(*p.running->cell, arguments_of(command_line), cwd ? cwd : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The process holds the sync key and keys derived from it: no core file.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Only X11 (XWayland included) tells a program in the background that the
  // clipboard changed; Wayland tells only the focused window.
  gdk_set_allowed_backends("x11");
  shell::draw_without_gl();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Brisvane failed to start: cannot open the display\n");
    return 1;
  }
  Program p;
  GtkApplication* gapp = gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_COMMAND_LINE);
  p.shell = std::make_unique<shell::GtkShell>(gapp, p.main_thread);
  p.pool = std::make_unique<desktop::WorkerPool>(kBlockingThreads);
  p.notifier = std::make_shared<desktop::Notifier>(std::make_shared<shell::LibnotifySink>());
  g_signal_connect(gapp, "command-line", G_CALLBACK(on_command_line), &p);
  int status = g_application_run(G_APPLICATION(gapp), argc, argv);
  if (p.running) {
    status = p.shell->exit_code();
    // What we put on the clipboard would leave with this process.
    store_clipboard_for_manager();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Engine, notifier and pool threads run until the process ends; leave
  // without running destructors under them.
  std::_Exit(status);
}
