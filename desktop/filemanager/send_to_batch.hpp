// Sending what the file manager handed over with "--send-to": one batch per
// device, collected until a second passes without a new item, then sent in
// one go once the device is reachable. Outcomes are shown as notifications.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/api.hpp"
#include "lib/clock.hpp"
#include "lib/locked.hpp"

namespace brisvane::desktop::filemanager {

using Batches = std::unordered_map<std::string, std::vector<std::filesystem::path>>;
using DeviceLocks = std::unordered_map<std::string, std::shared_ptr<std::mutex>>;

inline constexpr std::chrono::milliseconds kQuietStep{1000};
inline constexpr std::chrono::milliseconds kOnlineWait{20000};
inline constexpr std::chrono::milliseconds kOnlinePoll{200};

// What a batch needs from the outside; tests give a clock that the sleep moves.
struct BatchPorts {
  std::function<void(std::chrono::milliseconds)> sleep;
  MonoClock now;
  // The paired device's name; nothing when it is not paired.
  std::function<std::optional<std::string>(const std::string& id)> device_name;
  std::function<bool(const std::string& id)> is_online;
  std::function<void()> announce_hello;
  std::function<bool()> relay_connected;
  std::function<FileSendReport(const std::vector<std::filesystem::path>&, const std::string& id)> send_files;
  std::function<void(std::string title, std::string body)> notify;
};

// One path: its last component (or the whole path when it has none);
// otherwise "{} items".
std::string batch_summary(const std::vector<std::filesystem::path>& paths);

// The batch whose thread could not be started: its paths are taken off the
// queue, so that the device's next hand-off starts a batch of its own, and
// "Not sent" is notified with what they were and `reason`.
void drop_unstarted_batch(Locked<Batches>& batches, const std::string& device_id, const std::string& reason,
                          const std::function<void(std::string title, std::string body)>& notify);

// Collects and sends the device's batch, holding the device's lock throughout
// so batches for one device never interleave.
void run_send_to_batch(Locked<Batches>& batches, Locked<DeviceLocks>& device_locks, const std::string& device_id,
                       const BatchPorts& ports);

}  // namespace brisvane::desktop::filemanager
