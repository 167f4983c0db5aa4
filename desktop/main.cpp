// The program's main: one GtkApplication (a second launch hands its
// arguments and working directory to the running copy over D-Bus and ends),
// setup on the first command line, then the event loop until the program
// is told to end.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "app/dispatcher.hpp"
#include "app/notifier.hpp"
#include "app/setup.hpp"
#include "app/window_events.hpp"
#include "app/worker_pool.hpp"
#include "paths.hpp"
#include "platform/folders.hpp"
#include "gtk_access.hpp"
#include "shell/clipboard_wiring.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/libnotify_sink.hpp"
#include "shell/main_thread.hpp"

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
};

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
  if (!argv.empty()) input.args.assign(argv.begin() + 1, argv.end());
  shell::wire_clipboard(input.seams, p.main_thread);

  auto running = desktop::setup_app(std::move(input));
  if (!running) {
    std::string text = running.error().text + "\n";
    g_application_command_line_printerr(command_line, "%s", text.c_str());
    p.shell->quit(1);
    return 1;
  }
  p.running = std::move(*running);
  // Stay alive when the last window closes; only an explicit end quits.
  g_application_hold(gapp);
  p.dispatcher = std::make_unique<desktop::Dispatcher>(p.running->app, *p.pool);
  std::shared_ptr<desktop::App> app = p.running->app;
  p.shell->set_hooks(shell::ShellHooks{
      .page_message = [&p](std::string_view text) { p.dispatcher->handle_page_message(text); },
      .emit = [app](std::string_view name, const OrderedJson& payload) { app->page.emit(name, payload); },
      .window_destroyed = [app] { desktop::on_window_destroyed(app.get()); },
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
  // Only X11 (XWayland included) tells a program in the background that the
  // clipboard changed; Wayland tells only the focused window.
  gdk_set_allowed_backends("x11");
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
