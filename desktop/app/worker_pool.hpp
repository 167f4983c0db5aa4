// Threads for the page's commands that block: a small fixed pool for what
// blocks for a short while (probes, key saves, clipboard reads and writes),
// and lanes of threads of their own for what can take minutes (transfers, an
// open picker), so that those never hold a worker. The UI thread hands both
// over and stays free.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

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

// Runs jobs on threads named `name`, at most `limit` at once; later jobs
// wait in the order they came until a running one ends. Threads start when
// a job comes and end when none waits, so an idle lane holds no thread.
class ThreadLane {
 public:
  ThreadLane(std::string name, std::size_t limit);
  // Any thread. `job` must not throw (callers catch inside it). An error
  // only when no thread could be started and none runs to take the job: it
  // is then dropped, and the caller answers for it.
  Status submit(std::function<void()> job);

 private:
  struct State;
  // One thread of the lane: takes waiting jobs in order until none is left.
  static void run(const std::shared_ptr<State>& lane);

  std::shared_ptr<State> state_;
};

}  // namespace brisvane::desktop
