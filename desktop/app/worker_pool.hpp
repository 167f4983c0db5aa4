// A small fixed pool of threads for the commands that block for a short
// while (probes, key saves, clipboard reads and writes): the UI thread hands
// them over and stays free. What can take minutes (transfers, an open
// picker) runs on a thread of its own instead, so it never holds a worker.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "lib/threads.hpp"

namespace brisvane::desktop {

class WorkerPool {
 public:
  // Starts `threads` threads named "blocking-N"; they live as long as the
  // process, waiting on the queue.
  explicit WorkerPool(std::size_t threads);
  // Any thread. `job` must not throw (callers catch inside it).
  void submit(std::function<void()> job);

 private:
  std::shared_ptr<Channel<std::function<void()>>> jobs_;
};

}  // namespace brisvane::desktop
