/*
 * Writes timestamped lines to standard error and starts detached POSIX threads whose bodies run
 * inside a catch-all wrapper. spawn_named_thread puts the name and body into a heap-allocated
 * Start and passes it to thread_entry. thread_entry takes ownership, sets the system thread name
 * and runs the body through run_thread_body. If pthread_create fails, the caller deletes the Start
 * itself.
 */
#include "lib/threads.hpp"

#include <pthread.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>

namespace brisvane {

void log_line(std::string_view text) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char stamp[32];
  // The time is UTC. The milliseconds come from tv_nsec, so 123456789 ns prints as ".123".
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &t);
  // The "%.*s" with the view's size prints exactly its bytes, so the text needs no terminating
  // NUL.
  std::fprintf(stderr, "%s.%03ldZ brisvane: %.*s\n", stamp, ts.tv_nsec / 1000000,
               static_cast<int>(text.size()), text.data());
}

void log_failure(std::string_view context, std::string_view reason) noexcept {
  try {
    std::string line(context);
    line += ": ";
    line += reason;
    log_line(line);
  } catch (...) {
  }
}

void run_thread_body(const std::string& name, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    log_line("thread " + name + " ended: " + e.what());
  } catch (...) {
    log_line("thread " + name + " ended by an unknown failure");
  }
}

namespace {
struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* arg) {
  // The thread owns the Start from here on, and it is freed when the thread entry returns.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Linux keeps thread names to 16 bytes including the terminator, hence the cut to 15.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  run_thread_body(start->name, start->body);
  return nullptr;
}
}  // namespace

Status spawn_named_thread(std::string name, std::size_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size > 0) {
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(os_error(rc, "thread " + name));
    }
  }
  // The name is copied, not moved, because the error paths below still use it.
  auto* start = new Start{name, std::move(body)};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_entry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread was started, so the Start is still owned here.
    delete start;
    return std::unexpected(os_error(rc, "thread " + name));
  }
  return {};
}

}  // namespace brisvane
