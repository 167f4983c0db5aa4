#include "lib/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "lib/unique_fd.hpp"

extern char** environ;

namespace brisvane {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable when the process exits; -1 when the
// kernel has none, and then the exit is looked at every 50 ms instead.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// True once the child has exited; it stays unreaped (a zombie), so its pid and
// therefore its process group id cannot be taken by another process yet.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return true;  // ECHILD: nothing left to wait for
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

ToolRun run_tool_with_deadline(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds time_limit, std::size_t max_output) {
  ToolRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  SpawnSetup s;
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, write_end.get(), 1);
  // Its own process group, so that the deadline can end it with everything it
  // started; a clean signal mask, and SIGPIPE back to its default.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) return run;

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  write_end.reset();
  if (rc != 0) {
    run.start = rc == ENOENT ? ToolStart::NotFound : ToolStart::Failed;
    return run;
  }
  run.start = ToolStart::Ran;

  UniqueFd pidfd(open_pidfd(pid));
  const auto deadline = Clock::now() + time_limit;
  bool pipe_open = true;
  bool exited = false;
  bool read_error = false;
  std::array<char, 65536> buf;

  // Never more than one byte past the cap is read, so the output cannot grow
  // beyond it whatever the program writes.
  auto room = [&]() { return std::min(buf.size(), max_output + 1 - run.output.size()); };
  auto read_once = [&]() {
    ssize_t n = ::read(read_end.get(), buf.data(), room());
    if (n > 0) {
      run.output.append(buf.data(), static_cast<std::size_t>(n));
      if (run.output.size() > max_output) run.too_much_output = true;
    } else if (n == 0) {
      pipe_open = false;
    } else if (errno != EINTR && errno != EAGAIN) {
      read_error = true;
      pipe_open = false;
    }
  };

  while (pipe_open || !exited) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    std::array<pollfd, 2> p{};
    nfds_t n = 0;
    int pipe_slot = -1;
    if (pipe_open) {
      pipe_slot = static_cast<int>(n);
      p[n++] = pollfd{read_end.get(), POLLIN, 0};
    }
    long wait_ms = left.count();
    if (!exited) {
      if (pidfd) {
        p[n++] = pollfd{pidfd.get(), POLLIN, 0};
      } else {
        wait_ms = std::min(wait_ms, 50L);
      }
    }
    int r = ::poll(p.data(), n, static_cast<int>(wait_ms));
    if (r < 0 && errno != EINTR) {
      run.timed_out = true;  // cannot wait any more: end it as at the deadline
      break;
    }
    if (r > 0 && pipe_slot >= 0 && p[static_cast<std::size_t>(pipe_slot)].revents != 0) read_once();
    if (run.too_much_output) break;
    if (!exited) exited = has_exited(pid);
  }

  if (run.too_much_output) {
    // The child is not reaped yet, so the group id still names its group.
    ::kill(-pid, SIGKILL);
    run.output.clear();
    run.output.shrink_to_fit();
  } else if (run.timed_out) {
    // The child is not reaped yet, so the group id still names its group.
    ::kill(-pid, SIGKILL);
    if (pipe_open && !read_error) {
      // Keep what was written before the end; never wait for more.
      int flags = ::fcntl(read_end.get(), F_GETFL);
      if (flags >= 0 && ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) == 0) {
        for (int i = 0; i < 32 && pipe_open; ++i) {
          ssize_t got = ::read(read_end.get(), buf.data(), room());
          if (got > 0) {
            run.output.append(buf.data(), static_cast<std::size_t>(got));
            if (run.output.size() > max_output) {
              run.too_much_output = true;
              run.output.clear();
              break;
            }
          } else if (got < 0 && errno == EINTR) {
            continue;
          } else {
            if (got < 0 && errno != EAGAIN) read_error = true;
            break;
          }
        }
      }
    }
  }
  read_end.reset();
  reap(pid);
  if (read_error) run.output.clear();
  return run;
}

}  // namespace brisvane
