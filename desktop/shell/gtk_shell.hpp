// The Shell on GTK 3 and WebKitGTK 4.1: the main window with its web view,
// the page's bridge, file drops, and the way to the main thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "app/shell.hpp"
#include "lib/json.hpp"
#include "shell/main_thread.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace brisvane::shell {

// How often a page whose process keeps ending is loaded again: at most
// `limit` times within any `window`. A page that exceeds the process's
// memory limit after every load would otherwise crash and reload for ever.
class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kLimit = 3;
  static constexpr std::chrono::milliseconds kWindow{60000};

  explicit ReloadBudget(std::chrono::milliseconds window = kWindow, int limit = kLimit)
      : window_(window), limit_(limit) {}

  // True when one more reload at `now` stays within the budget; that reload
  // is then counted.
  bool take(Clock::time_point now) {
    while (!taken_.empty() && now - taken_.front() >= window_) taken_.pop_front();
    if (static_cast<int>(taken_.size()) >= limit_) return false;
    taken_.push_back(now);
    return true;
  }

 private:
  std::chrono::milliseconds window_;
  int limit_;
  std::deque<Clock::time_point> taken_;
};

struct ShellHooks {
  // A call from the page (a JSON text) and the page load that made it, on
  // the UI thread.
  std::function<void(std::string_view, desktop::PageLoad)> page_message;
  // A page event made by the shell itself (file drops).
  std::function<void(std::string_view name, const OrderedJson& payload)> emit;
  // The main window and its view are gone.
  std::function<void()> window_destroyed;
  // The window's page could not be shown (its load failed, or the process
  // that runs it ended); the text says why.
  std::function<void(const std::string& reason)> window_failed;
};

class GtkShell final : public desktop::Shell {
 public:
  GtkShell(GtkApplication* app, MainThread& main_thread);

  void set_hooks(ShellHooks hooks) { hooks_ = std::move(hooks); }
  int exit_code() const { return exit_code_; }
  // The main window while it is open (main thread only), else null.
  GtkWidget* window() const { return window_; }

  void post(std::function<void()> job) override { main_.post(std::move(job)); }
  bool run_and_wait(std::function<void()> job, std::chrono::milliseconds deadline) override {
    return main_.run_and_wait(std::move(job), deadline);
  }
  void deliver_to_page(const std::string& message, desktop::PageLoad page) override;
  void open_window() override;
  void quit(int code) override;

 private:
  void create_window();
  WebKitWebContext* context();
  void connect_drops(GtkWidget* view);
  void connect_page_life(GtkWidget* view);
  // True while the view shows one of the program's own pages.
  bool showing_own_page() const;

  GtkApplication* app_;
  MainThread& main_;
  ShellHooks hooks_;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool drag_inside_ = false;
  bool drop_pending_ = false;
  // Loads of the page so far, in every window: the number of the one shown.
  desktop::PageLoad page_load_ = desktop::kAnyPageLoad;
  // The page has finished loading since its process was last restarted; a
  // process that ends before that is not started again (it would only end
  // again), the notification says what happened.
  bool page_loaded_ = false;
  // Automatic reloads after the page's process ended, in every window.
  ReloadBudget reloads_;
  // The view shows no page: its process ended and was not started again.
  // Opening the window then loads the page once more.
  bool page_gone_ = false;
  int exit_code_ = 0;
};

}  // namespace brisvane::shell
