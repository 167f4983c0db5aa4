// The blocking pool's threads and the lanes of long jobs.
#include "app/worker_pool.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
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

struct ThreadLane::State {
  std::string name;
  std::size_t limit;
  std::mutex m;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> waiting;
  std::size_t running = 0;  // threads started and not yet ended
  std::uint64_t next_id = 0;
};

ThreadLane::ThreadLane(std::string name, std::size_t limit) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->limit = limit == 0 ? 1 : limit;
}

Status ThreadLane::submit(std::function<void()> job) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(state_->m);
    id = state_->next_id++;
    state_->waiting.emplace_back(id, std::move(job));
    // A running thread takes it once its own job ends.
    if (state_->running >= state_->limit) return {};
    ++state_->running;
  }
  Status started = spawn_named_thread(state_->name, 0, [lane = state_] { run(lane); });
  if (started) return {};
  std::lock_guard lk(state_->m);
  --state_->running;
  // Another thread still runs and will take the job in its turn.
  if (state_->running > 0) return {};
  for (auto it = state_->waiting.begin(); it != state_->waiting.end(); ++it) {
    if (it->first == id) {
      state_->waiting.erase(it);
      break;
    }
  }
  return started;
}

void ThreadLane::run(const std::shared_ptr<State>& lane) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lk(lane->m);
      if (lane->waiting.empty()) {
        --lane->running;
        return;
      }
      job = std::move(lane->waiting.front().second);
      lane->waiting.pop_front();
    }
    // A job that throws after all must not take its place in the lane away.
    run_logged(lane->name + ": a job failed", job);
  }
}

}  // namespace brisvane::desktop
