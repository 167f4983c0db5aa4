// The main-thread queue, drained by an idle source of the default context.
#include "shell/main_thread.hpp"

#include <glib.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <string>

#include "lib/threads.hpp"

namespace brisvane::shell {

// Only a post that finds scheduled_ false adds an idle source. Later posts just append until drain
// sees an empty queue and clears the flag. Both happen under m_, so no job is left queued without
// a source.
void MainThread::post(std::function<void()> job) {
  std::lock_guard lk(m_);
  jobs_.push_back(std::move(job));
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainThread::drain, this, nullptr);
  }
}

int MainThread::drain(void* self_ptr) {
  auto* self = static_cast<MainThread*>(self_ptr);
  // Each turn runs at most kJobsPerTurn jobs. For example, with 100 queued, 64 run and the source
  // stays. The next turn runs 36, finds the queue empty and removes itself.
  for (std::size_t i = 0; i < kJobsPerTurn; ++i) {
    std::function<void()> job;
    {
      std::lock_guard lk(self->m_);
      if (self->jobs_.empty()) {
        self->scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      job = std::move(self->jobs_.front());
      self->jobs_.pop_front();
    }
    // The job runs outside m_, so it may post further jobs without deadlocking.
    run_thread_body("main-job", job);
  }
  return G_SOURCE_CONTINUE;  // more later, after other sources had a turn
}

bool MainThread::run_and_wait(std::function<void()> job, std::chrono::milliseconds deadline) {
  // On the owner thread, waiting would block the loop that must run the job, so it runs inline.
  if (on_main_thread()) {
    job();
    return true;
  }
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
    bool abandoned = false;
  };
  // The state is shared so the posted job can still touch it after this call has returned on a
  // time-out.
  auto state = std::make_shared<State>();
  post([state, job = std::move(job)] {
    {
      std::lock_guard lk(state->m);
      // started and abandoned are set under the same mutex. Either the job starts, or it sees
      // abandoned and never runs.
      if (state->abandoned) return;
      state->started = true;
    }
    run_thread_body("main-job", job);
    std::lock_guard lk(state->m);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock lk(state->m);
  if (state->cv.wait_for(lk, deadline, [&] { return state->done; })) return true;
  // A job that already started is not stopped; it finishes later and sets done for nobody.
  if (!state->started) state->abandoned = true;
  return false;
}

}  // namespace brisvane::shell
