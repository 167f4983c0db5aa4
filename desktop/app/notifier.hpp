// Desktop notifications, fire and forget. Callers (the UI thread, engine
// receive threads, send threads) only queue; one thread named "notify" talks
// to the notification service, whose calls can block for many seconds when
// it hangs. The queue is bounded: when it is full the oldest waiting
// notification is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/shell.hpp"

namespace brisvane::desktop {

// `text` with &, <, >, " and ' written as entities, for services that read
// the body as markup.
std::string escape_markup(std::string_view text);

class Notifier {
 public:
  static constexpr std::size_t kDefaultCapacity = 32;

  // Starts the "notify" thread, which lives as long as the process.
  explicit Notifier(std::shared_ptr<NotificationSink> sink, std::size_t capacity = kDefaultCapacity);

  // Any thread; returns at once.
  void show(std::string title, std::string body);

 private:
  struct Item {
    std::string title;
    std::string body;
  };
  struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Item> items;
    std::size_t capacity;
  };
  static void run(const std::shared_ptr<Queue>& queue, const std::shared_ptr<NotificationSink>& sink);

  std::shared_ptr<Queue> queue_;
};

}  // namespace brisvane::desktop
