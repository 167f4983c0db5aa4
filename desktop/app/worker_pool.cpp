// The blocking pool's threads.
#include "app/worker_pool.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace brisvane::desktop {

WorkerPool::WorkerPool(std::size_t threads) : jobs_(std::make_shared<Channel<std::function<void()>>>()) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    auto started = spawn_named_thread("blocking-" + std::to_string(i), 0, [jobs = jobs_] {
      while (auto job = jobs->recv()) (*job)();
    });
    if (!started) throw std::runtime_error("cannot start a worker thread: " + started.error().text);
  }
}

void WorkerPool::submit(std::function<void()> job) { jobs_->send(std::move(job)); }

}  // namespace brisvane::desktop
