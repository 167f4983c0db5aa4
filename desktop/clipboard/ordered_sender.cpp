// One short-lived worker per device while that device has clips to send.
#include "ordered_sender.hpp"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "lib/threads.hpp"

namespace brisvane {

// Both the sender and every worker hold Shared, so a worker can finish safely after the
// OrderedClipSender is gone.
struct OrderedClipSender::Shared {
  explicit Shared(SendClipFn fn) : send(std::move(fn)) {}

  struct Device {
    std::shared_ptr<const Clip> pending;  // the next clip, sent after the one in flight
  };

  const SendClipFn send;
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  // A device is present while a worker runs for it.
  std::unordered_map<std::string, Device> busy;
};

OrderedClipSender::OrderedClipSender(SendClipFn send)
    : shared_(std::make_shared<Shared>(std::move(send))) {}

void OrderedClipSender::send(std::shared_ptr<const Clip> clip,
                             const std::vector<std::string>& device_ids) {
  for (const auto& id : device_ids) {
    {
      std::lock_guard lk(shared_->mutex);
      // Creating the entry under the lock marks the device busy before its thread starts, so a
      // second send for the same id in the meantime only sets the pending clip.
      auto [it, fresh] = shared_->busy.try_emplace(id);
      if (!fresh) {
        // Clips A, B and C sent in quick succession: A is in flight, B becomes pending, then C
        // replaces it, so the device receives A and then C.
        it->second.pending = clip;  // newest wins
        continue;
      }
    }
    auto started = spawn_named_thread(
        "clip-send", 0, [shared = shared_, id, clip] { run_device(shared, id, clip); });
    if (!started) {
      log_line("clipboard: cannot start a send to " + id + ": " + started.error().text);
      std::lock_guard lk(shared_->mutex);
      // Removing the entry lets a later send start a new worker and keeps wait_idle from waiting
      // on a device that has none.
      shared_->busy.erase(id);
      shared_->idle.notify_all();
    }
  }
}

bool OrderedClipSender::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(shared_->mutex);
  return shared_->idle.wait_for(lk, timeout, [&] { return shared_->busy.empty(); });
}

void OrderedClipSender::run_device(const std::shared_ptr<Shared>& shared, const std::string& id,
                                   std::shared_ptr<const Clip> clip) {
  while (clip) {
    // Exceptions are caught so the worker always reaches the bookkeeping below and never leaves
    // its entry behind.
    try {
      (void)shared->send(clip->mime, clip->data, {id});
    } catch (const std::exception& e) {
      log_line("clipboard: send to " + id + " failed: " + e.what());
    }
    std::lock_guard lk(shared->mutex);
    auto it = shared->busy.find(id);
    if (it == shared->busy.end()) return;  // only this worker removes its entry
    // Moving the clip out clears pending, so each clip is sent at most once.
    clip = std::move(it->second.pending);
    if (!clip) {
      // The entry is erased under the same lock that found pending empty, so a concurrent send
      // either sets pending before this check, and the loop sends it, or finds no entry and starts
      // a new worker.
      shared->busy.erase(it);
      shared->idle.notify_all();
    }
  }
}

}  // namespace brisvane
