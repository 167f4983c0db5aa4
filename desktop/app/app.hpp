// The desktop's shared state, made once by setup and shared by reference
// counting with the command handlers and the desktop's threads. Every field
// that changes sits behind its own lock; code holds one of them at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/page_channel.hpp"
#include "app/seams.hpp"
#include "app/shell.hpp"
#include "app/worker_pool.hpp"
#include "analytics/analytics.hpp"
#include "engine/api.hpp"
#include "lib/bytes.hpp"
#include "lib/locked.hpp"

namespace brisvane::desktop {

// How many file sends run at once; later ones wait their turn. Each holds
// a thread and, over the relay, a sealed buffer of up to 512 MiB.
inline constexpr std::size_t kSendsAtOnce = 8;

// The lanes of what can take minutes, shared by the page's commands and the
// tray: a send or a picker from either waits its turn behind the other's.
struct Lanes {
  // File sends: at most kSendsAtOnce at once, later ones in order.
  ThreadLane transfers{"cmd-send", kSendsAtOnce};
  // The native pickers: one open at a time; the next opens once it closed.
  ThreadLane picker{"cmd-picker", 1};
};

// A received clip that is not on the clipboard, with its sender's name.
struct HeldClip {
  std::string from;
  std::string mime;
  Bytes data;
};

// A path the person offered for sending, with where it led at that moment
// (links followed). What lies below it may be sent only while it still
// leads inside that place, so a link in it, or the folder itself later
// swapped for a link, cannot reach further than what was offered. Both are
// kept as the text of their components, worked out once when offered:
// "." and ".." taken out, no trailing "/".
struct OfferedPath {
  std::string lexical;
  std::string resolved;
};
// Offered paths by their lexical form, so that a path sent finds the
// entries it lies within by looking up its own ancestors.
using OfferedPaths = std::unordered_map<std::string, OfferedPath>;

// Shows a desktop notification; returns at once, from any thread.
using NotifyFn = std::function<void(std::string title, std::string body)>;

struct App {
  App(std::shared_ptr<Engine> engine_, std::shared_ptr<Analytics> analytics_, Shell& shell_, Seams seams_,
      NotifyFn notify_)
      : engine(std::move(engine_)), analytics(std::move(analytics_)), shell(shell_), page(shell_),
        seams(std::move(seams_)), notify(std::move(notify_)) {}

  const std::shared_ptr<Engine> engine;
  // Usage data: consent, the event queue, the sender's wake-up. Never null.
  const std::shared_ptr<Analytics> analytics;
  Shell& shell;
  PageChannel page;
  const Seams seams;
  const NotifyFn notify;

  Locked<std::optional<HeldClip>> held;
  // Paths offered for sending, in the order they came; UTF-8 only.
  Locked<std::vector<std::string>> staged;
  // Every path the person offered through a pick, a drop or the command
  // line: the only paths the page may send (a folder covers what it holds).
  Locked<OfferedPaths> offered;
  // Device id to the paths handed over with "--send-to" and not yet taken.
  Locked<std::unordered_map<std::string, std::vector<std::filesystem::path>>> send_to_batches;
  // Device id to the lock that keeps that device's batches in order.
  Locked<std::unordered_map<std::string, std::shared_ptr<std::mutex>>> device_locks;
  // Clipboard sync paused; memory only, every start begins unpaused.
  std::atomic<bool> paused{false};
  // Where the page's and the tray's sends and pickers wait their turn.
  Lanes lanes;
};

// The application handle as the engine's event callback sees it: empty until
// setup has built App, then set once. It does not keep App alive (main does),
// so engine -> callback -> App forms no cycle.
class AppCell {
 public:
  // Keeps the first value; later calls change nothing.
  void set(const std::shared_ptr<App>& app) {
    std::lock_guard lk(m_);
    if (!set_) {
      app_ = app;
      set_ = true;
    }
  }
  // Nothing before set (or after App is gone).
  std::shared_ptr<App> get() const {
    std::lock_guard lk(m_);
    return app_.lock();
  }

 private:
  mutable std::mutex m_;
  std::weak_ptr<App> app_;
  bool set_ = false;
};

}  // namespace brisvane::desktop
