// The notifier thread and its bounded queue.
#include "app/notifier.hpp"

#include <stdexcept>
#include <utility>

#include "lib/threads.hpp"

namespace brisvane::desktop {

// Works byte by byte, and UTF-8 multi-byte sequences pass through unchanged; e.g. "a<b & c"
// becomes "a&lt;b &amp; c".
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The queue is shared with the thread through a shared_ptr, so the thread keeps it alive on its
// own. A capacity of 0 is raised to 1, and a thread that cannot start makes the constructor throw.
Notifier::Notifier(std::shared_ptr<NotificationSink> sink, std::size_t capacity)
    : queue_(std::make_shared<Queue>()) {
  queue_->capacity = capacity == 0 ? 1 : capacity;
  auto started = spawn_named_thread("notify", 0, [q = queue_, s = std::move(sink)] { run(q, s); });
  if (!started) throw std::runtime_error("cannot start the notifier thread: " + started.error().text);
}

void Notifier::show(std::string title, std::string body) {
  std::lock_guard lk(queue_->m);
  // When the queue is full the oldest waiting item goes: with capacity 32 and 32 waiting, the 33rd
  // call drops the first.
  if (queue_->items.size() >= queue_->capacity) queue_->items.pop_front();
  queue_->items.push_back(Item{std::move(title), std::move(body)});
  queue_->cv.notify_one();
}

void Notifier::run(const std::shared_ptr<Queue>& queue, const std::shared_ptr<NotificationSink>& sink) {
  for (;;) {
    Item item;
    {
      std::unique_lock lk(queue->m);
      // The predicate guards against spurious wake-ups.
      queue->cv.wait(lk, [&] { return !queue->items.empty(); });
      item = std::move(queue->items.front());
      queue->items.pop_front();
    }
    // The lock is already released here, so a sink that hangs never blocks show. Only the body is
    // escaped; the title goes as is.
    std::string body = sink->body_takes_markup() ? escape_markup(item.body) : item.body;
    sink->show(item.title, body);
  }
}

}  // namespace brisvane::desktop
