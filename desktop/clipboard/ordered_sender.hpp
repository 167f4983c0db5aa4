// Automatic clipboard sends, kept in order per device: at most one send in
// flight and one clip pending for each device, and a newer clip replaces the
// pending one. So a device never ends up with an older clip than the one
// copied last, and a slow or unreachable device delays nobody else.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clip.hpp"
#include "lib/bytes.hpp"

namespace brisvane {

// Sends one clip to the given devices and returns how many accepted, or the
// error text of a failure that concerns the whole call.
using SendClipFn = std::function<std::expected<std::size_t, std::string>(
    std::string_view mime, ByteSpan data, const std::vector<std::string>& device_ids)>;

class OrderedClipSender {
 public:
  explicit OrderedClipSender(SendClipFn send);

  // Hands `clip` to every device in `device_ids` and returns at once. A device
  // with nothing in flight gets it now on a worker thread of its own; else it
  // becomes the device's pending clip, replacing any pending one. Results are
  // dropped (the send records its own failures).
  void send(std::shared_ptr<const Clip> clip, const std::vector<std::string>& device_ids);

  // Waits until no send is in flight or pending; false when `timeout` passed
  // first.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  struct Shared;
  static void run_device(const std::shared_ptr<Shared>& shared, const std::string& id,
                         std::shared_ptr<const Clip> clip);

  std::shared_ptr<Shared> shared_;
};

}  // namespace brisvane
