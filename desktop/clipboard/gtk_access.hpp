// The system clipboard through GTK (the CLIPBOARD selection, never PRIMARY).
//
// GTK may only be touched on the main thread, and the main thread must never
// wait on another program. So every operation is one job posted to the main
// thread that uses GTK's asynchronous requests, and the calling thread waits
// for its answer with a deadline. A job the caller gave up on is skipped if
// it has not started yet, and a late answer to it is dropped. Reads called on
// the main thread itself fail at once as Unavailable (they could only finish
// by running a nested main loop); writes there run inline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "access.hpp"

namespace brisvane {

// Runs a job on the main thread, jobs in the order they were posted.
using PostToMain = std::function<void(std::function<void()>)>;

struct GtkClipboardOptions {
  std::chrono::milliseconds read_timeout{10000};  // each request of a read
  std::chrono::milliseconds write_timeout{5000};  // taking the clipboard
};

class GtkClipboardAccess final : public ClipboardAccess {
 public:
  explicit GtkClipboardAccess(PostToMain post, GtkClipboardOptions options = {});
  ~GtkClipboardAccess() override;

  AccessResult<std::vector<std::string>> targets() override;
  AccessResult<Bytes> read_target(std::string_view target) override;
  // One main-thread job: the contents request starts from the targets
  // callback. Each of the two requests has `read_timeout`.
  AccessResult<TargetsAndFirst> targets_and_read(const PickTarget& pick) override;
  AccessResult<void> write_text(std::string_view utf8) override;
  AccessResult<void> write_png(Bytes png) override;
  // `on_change` runs on the main thread.
  void subscribe_owner_change(std::function<void()> on_change) override;

  struct Subscriber;

 private:
  PostToMain post_;
  GtkClipboardOptions options_;
  std::shared_ptr<Subscriber> subscriber_;
};

// On the main thread, when the program quits: asks a running clipboard
// manager to keep what we own on the clipboard, which would otherwise
// vanish with this process. Blocks for at most GTK's own short limit.
void store_clipboard_for_manager();

}  // namespace brisvane
