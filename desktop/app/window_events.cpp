// Window-destroyed handling and the delayed trim.
#include "app/window_events.hpp"

#include <malloc.h>

#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"

#include "lib/threads.hpp"

namespace brisvane::desktop {

void on_window_destroyed(App* app, std::chrono::milliseconds trim_delay) {
  // A null app skips every app step below, but the memory trim is still scheduled.
  if (app) app->analytics->wake_sender();
  // The trim sleeps on a thread of its own so the UI thread is not held. It captures only the
  // delay, so it never reaches into the app, which may already have quit when it wakes.
  auto trimmed = spawn_named_thread("trim", 0, [trim_delay] {
    std::this_thread::sleep_for(trim_delay);
    ::malloc_trim(0);
  });
  // Failing to start the trim is only logged, and the quit below still goes ahead.
  if (!trimmed) log_line("cannot start the trim thread: " + trimmed.error().text);
  if (app && !app->seams.tray_host_present()) {
    // This close is the program's quit: keep what usage data gathered, as
    // the tray's "Quit" does.
    app->analytics->save_at_quit();
    app->shell.quit(0);
  }
}

void on_window_failed(App& app, const std::string& reason) {
  app.notify("Brisvane could not open its window", reason);
}

void on_shell_event(App& app, std::string_view name, const OrderedJson& payload) {
  if (name == "drag-drop" && payload.is_object()) {
    auto paths = payload.find("paths");
    if (paths != payload.end() && paths->is_array()) {
      std::vector<std::string> dropped;
      for (const OrderedJson& p : *paths) {
        // Entries of "paths" that are not strings are skipped, so the rest of the drop is still
        // offered.
        if (p.is_string()) dropped.push_back(p.get<std::string>());
      }
      offer_paths(app, dropped);
    }
  }
  // Every shell event, a drop or not, reaches the page with its payload unchanged, after any
  // dropped paths have been offered.
  app.page.emit(name, payload);
}

}  // namespace brisvane::desktop
