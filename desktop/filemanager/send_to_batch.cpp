// The "--send-to" batch: quiet period, wait for the device, send, report.
#include "app/fill.hpp"
#include "app/forwarding.hpp"
#include "filemanager/send_to_batch.hpp"

#include "lib/text.hpp"
#include "lib/threads.hpp"

namespace brisvane::desktop::filemanager {

// Takes the device's queued paths and removes its entry while holding the batches lock, then
// notifies after the lock is released, so new hand-offs are never blocked by the notification.
void drop_unstarted_batch(Locked<Batches>& batches, const std::string& device_id, const std::string& reason,
                          const std::function<void(std::string title, std::string body)>& notify) {
  std::vector<std::filesystem::path> paths;
  {
    auto map = batches.lock();
    auto it = map->find(device_id);
    // No entry means nothing is queued for this device any more, so nothing is notified.
    if (it == map->end()) return;
    paths = std::move(it->second);
    map->erase(it);
  }
  notify("Not sent", fill("{}: {}", {batch_summary(paths), reason}));
}

std::string batch_summary(const std::vector<std::filesystem::path>& paths) {
  // Any count other than one is a count: three paths give "3 items", and an empty batch gives "0
  // items".
  if (paths.size() != 1) return fill("{} items", {std::to_string(paths.size())});
  // The same name a received file's notification shows: "dir/" names dir.
  std::string name = path_last_component_text(paths[0].string());
  // An empty last component falls back to the whole path, cleaned to valid UTF-8.
  return name.empty() ? clean_utf8(paths[0].string()) : name;
}

void run_send_to_batch(Locked<Batches>& batches, Locked<DeviceLocks>& device_locks, const std::string& device_id,
                       const BatchPorts& ports) {
  // The device's mutex is made on first use under the map lock. The shared_ptr copy keeps it alive
  // while it is held. The map lock is released before waiting on it, so batches for other devices
  // go on.
  std::shared_ptr<std::mutex> device_lock;
  {
    auto locks = device_locks.lock();
    std::shared_ptr<std::mutex>& slot = (*locks)[device_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    device_lock = slot;
  }
  std::lock_guard hold(*device_lock);

  std::vector<std::filesystem::path> paths;
  std::size_t previous = 0;
  // Waits in steps until a count matches the one before. For example, counts of 3, then 5, then 5
  // take the batch at the third check. If nothing is queued at the first check, 0 matches 0 and
  // the batch is empty.
  for (;;) {
    ports.sleep(kQuietStep);
    // The lock ends with each iteration, so hand-offs can add paths during the sleep.
    auto map = batches.lock();
    auto it = map->find(device_id);
    std::size_t current = it == map->end() ? 0 : it->second.size();
    if (current == previous) {
      if (it != map->end()) {
        paths = std::move(it->second);
        // Erasing under the lock means a later hand-off starts a new entry and a batch of its own.
        map->erase(it);
      }
      break;
    }
    previous = current;
  }

  const std::string summary = batch_summary(paths);
  std::optional<std::string> name = ports.device_name(device_id);
  if (!name) {
    ports.notify("Not sent", fill("{}: that device is no longer paired.", {summary}));
    return;
  }
  ports.notify(fill("Sending to {}", {*name}), summary);

  bool online = ports.is_online(device_id);
  if (!online) {
    ports.announce_hello();
    const MonoTime deadline = ports.now() + kOnlineWait;
    // The state is checked before each sleep, so a device that comes online ends the wait at once.
    // The limit is 20 s, polled every 200 ms on the ports' clock.
    for (;;) {
      online = ports.is_online(device_id);
      if (online || ports.now() >= deadline) break;
      ports.sleep(kOnlinePoll);
    }
  }
  // An offline device is still sent to while the relay is connected.
  if (!online && !ports.relay_connected()) {
    ports.notify(fill("{} is offline", {*name}), fill("Not sent: {}", {summary}));
    return;
  }
  FileSendReport report;
  // Ended by a thrown failure (out of memory, a handler of the program)
  // rather than a refusal: said all the same, once. Files sent before it
  // arrived, so the text does not say that none was sent.
  if (auto thrown = failure_thrown_by([&] { report = ports.send_files(paths, device_id); })) {
    ports.notify(fill("Sending to {} failed", {*name}), fill("{}: {}", {summary, *thrown}));
    return;
  }
  if (report.failed_count > 0) {
    // For example, 2 failed and 3 sent gives "2 of 5 not sent." followed by the first error, if
    // there is one.
    ports.notify(fill("Sending to {} failed", {*name}),
                 fill("{} of {} not sent. {}", {std::to_string(report.failed_count),
                                                 std::to_string(report.sent_count + report.failed_count),
                                                 report.first_error.value_or("")}));
  } else if (report.sent_count == 1) {
    ports.notify(fill("Sent to {}", {*name}), summary);
  } else {
    ports.notify(fill("Sent to {}", {*name}), fill("{} ({} files)", {summary, std::to_string(report.sent_count)}));
  }
}

}  // namespace brisvane::desktop::filemanager
