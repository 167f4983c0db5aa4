// What the desktop's logic needs from the window system. desktop/shell
// implements it with GTK and WebKit; the unit tests use a recording fake.
//
// GTK runs on the UI thread only. Other threads reach it through post (one
// FIFO: jobs run in the order they were posted, whatever thread posted them)
// or run_and_wait (with a deadline). Never hold a lock while waiting for the
// UI thread: the UI thread may need that lock to finish the job.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace brisvane::desktop {

// One load of the page. The shell numbers the loads from 1; a call is stamped
// with the load that made it, and its answer goes to that load only, so a
// page opened later never takes an answer meant for a closed one.
using PageLoad = std::uint64_t;
// Events go to whichever page is open.
inline constexpr PageLoad kAnyPageLoad = 0;

class Shell {
 public:
  virtual ~Shell() = default;

  // Queues `job` for the UI thread and returns at once, also when called on
  // the UI thread (so that an answer never overtakes an event queued before
  // it). Callable from any thread.
  virtual void post(std::function<void()> job) = 0;

  // Runs `job` on the UI thread and waits for it up to `deadline`; on the UI
  // thread it runs inline. False when the deadline passed first: the job is
  // then dropped if it had not started yet.
  virtual bool run_and_wait(std::function<void()> job, std::chrono::milliseconds deadline) = 0;

  // UI thread only. Hands one JSON message to the page of the main window
  // when that page is the program's own and, unless `page` is kAnyPageLoad,
  // the load numbered `page`; dropped otherwise.
  virtual void deliver_to_page(const std::string& message, PageLoad page) = 0;

  // UI thread only. Opens the main window, or restores, shows and focuses
  // the one that is open: one step, so two requests never make two windows.
  virtual void open_window() = 0;

  // UI thread only. Ends the event loop; the program exits with `code`.
  virtual void quit(int code) = 0;
};

// Where notifications go: a desktop notification service. Its calls may
// block (they talk to another process); only the notifier thread makes them.
class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  // True when the service reads the body as markup.
  virtual bool body_takes_markup() = 0;
  virtual void show(const std::string& title, const std::string& body) = 0;
};

}  // namespace brisvane::desktop
