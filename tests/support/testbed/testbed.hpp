// A multi-host test bed for GoogleTest: a few network namespaces joined by a
// bridge (built by testbed.sh), code run inside a host's namespace, and
// processes started in a host with pipes to their standard input and output.
// Only usable inside scripts/in-netns; tests check in_isolated_netns() first
// and skip otherwise.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/netutil.hpp"
#include "lib/io_error.hpp"

extern char** environ;

namespace brisvane::testbed {

inline bool in_isolated_netns() {
  const char* v = std::getenv("BRISVANE_IN_NETNS");
  return v != nullptr && std::string_view(v) == "1";
}

inline std::filesystem::path script_path() {
  const char* src = std::getenv("BRISVANE_TEST_SOURCE_DIR");
  std::filesystem::path root = src ? src : ".";
  return root / "tests/support/testbed/testbed.sh";
}

// Network namespaces under /run/netns whose names start with `prefix`.
inline std::vector<std::string> namespaces_with_prefix(std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

namespace detail {

struct Spawned {
  pid_t pid = -1;
  UniqueFd in;   // our end of its standard input, when piped
  UniqueFd out;  // our end of its standard output, when piped
};

// Starts argv (PATH lookup) in a process group of its own, with `extra_env`
// added to (or replacing in) our environment.
inline Result<Spawned> spawn(const std::vector<std::string>& argv,
                             const std::vector<std::pair<std::string, std::string>>& extra_env, bool pipes) {
  Spawned s;
  int in_fds[2] = {-1, -1}, out_fds[2] = {-1, -1};
  if (pipes) {
    if (::pipe2(in_fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno, "pipe"));
    if (::pipe2(out_fds, O_CLOEXEC) != 0) {
      ::close(in_fds[0]);
      ::close(in_fds[1]);
      return std::unexpected(os_error(errno, "pipe"));
    }
  }
  UniqueFd child_in(in_fds[0]), parent_in(in_fds[1]), parent_out(out_fds[0]), child_out(out_fds[1]);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (pipes) {
    posix_spawn_file_actions_adddup2(&fa, child_in.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, child_out.get(), 1);
  }
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env_owned;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (const auto& [k, v] : extra_env) replaced = replaced || kv.starts_with(k + "=");
    if (!replaced) env_owned.emplace_back(kv);
  }
  for (const auto& [k, v] : extra_env) env_owned.push_back(k + "=" + v);
  std::vector<std::string> argv_owned = argv;
  std::vector<char*> cargv, cenv;
  for (auto& a : argv_owned) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env_owned) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int rc = posix_spawnp(&s.pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error(rc, "start " + argv[0]));
  s.in = std::move(parent_in);
  s.out = std::move(parent_out);
  return s;
}

inline int wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace detail

// Runs a command to its end; its output goes to the test's output.
inline Result<int> run_command(const std::vector<std::string>& argv) {
  auto s = detail::spawn(argv, {}, false);
  if (!s) return std::unexpected(s.error());
  return detail::wait_exit_code(s->pid);
}

// A process running in one host, with its standard input and output on pipes
// (standard error goes to the test's output). Stopped and reaped when the test
// bed goes away, or earlier with stop().
class HostProcess {
 public:
  explicit HostProcess(detail::Spawned s) : pid_(s.pid), in_(std::move(s.in)), out_(std::move(s.out)) {}
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() { stop(); }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !exit_code_; }

  // Writes one line (a newline is added).
  bool write_line(std::string_view line) {
    if (!in_) return false;
    std::string data(line);
    data.push_back('\n');
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(in_.get(), data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void close_stdin() { in_.reset(); }

  // The next line of its output without the newline; nothing when `timeout`
  // ran out or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!out_) return std::nullopt;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_.get(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out_.reset();
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Waits for its exit; its exit code (128 + signal when killed), or nothing
  // when it still runs at the end of `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (exit_code_ || pid_ <= 0) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return exit_code_;
      }
      if (r < 0 && errno != EINTR) {
        exit_code_ = -1;
        return exit_code_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // SIGTERM to its process group, SIGKILL after two seconds, then reaped.
  void stop() {
    if (pid_ <= 0 || exit_code_) return;
    in_.reset();
    ::kill(-pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(2))) {
      ::kill(-pid_, SIGKILL);
      exit_code_ = detail::wait_exit_code(pid_);
    }
  }

 private:
  pid_t pid_ = -1;
  UniqueFd in_, out_;
  std::string buf_;
  std::optional<int> exit_code_;
};

class TestBed {
 public:
  // Builds `hosts` hosts (2 to 9) under a name no other test bed of this run
  // uses.
  static Result<std::unique_ptr<TestBed>> create(int hosts) {
    if (!in_isolated_netns()) return fail(IoKind::Other, "not inside an isolated network namespace");
    static std::atomic<int> counter{0};
    std::string name = "t" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    auto rc = run_command({script_path().string(), "up", name, std::to_string(hosts)});
    if (!rc) return std::unexpected(rc.error());
    if (*rc != 0) return fail(IoKind::Other, "testbed.sh up failed with " + std::to_string(*rc));
    return std::unique_ptr<TestBed>(new TestBed(std::move(name), hosts));
  }

  TestBed(const TestBed&) = delete;
  TestBed& operator=(const TestBed&) = delete;
  ~TestBed() { (void)teardown(); }

  const std::string& name() const { return name_; }
  int hosts() const { return hosts_; }
  // Every namespace of this bed starts with this.
  std::string prefix() const { return "bvtest-" + name_ + "-"; }
  std::string ns_name(int host) const { return prefix() + "h" + std::to_string(host); }
  static Ipv4 address(int host) { return Ipv4::from_octets(10, 77, 0, static_cast<std::uint8_t>(host)); }
  static Ipv4 broadcast() { return Ipv4::from_octets(10, 77, 0, 255); }

  // Runs `fn` on a thread that has entered the host's network namespace and
  // returns its result. Sockets it opens belong to that host for good, so
  // they can be used from any thread afterwards.
  template <class F>
  auto in_host(int host, F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
    std::string ns = "/run/netns/" + ns_name(host);
    std::thread t([&] {
      try {
        UniqueFd fd(::open(ns.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::setns(fd.get(), CLONE_NEWNET) != 0) {
          throw std::runtime_error("cannot enter " + ns + ": " + os_error(errno).text);
        }
        if constexpr (std::is_void_v<R>) {
          fn();
          result.emplace(0);
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
    });
    t.join();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
  }

  // Starts argv in the host with pipes to its standard input and output.
  // The test bed owns the process and stops it at teardown.
  Result<HostProcess*> start(int host, const std::vector<std::string>& argv,
                             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    if (host < 1 || host > hosts_) return fail(IoKind::Other, "no such host");
    std::vector<std::string> full = {"ip", "netns", "exec", ns_name(host)};
    full.insert(full.end(), argv.begin(), argv.end());
    auto s = detail::spawn(full, env, true);
    if (!s) return std::unexpected(s.error());
    processes_.push_back(std::make_unique<HostProcess>(std::move(*s)));
    return processes_.back().get();
  }

  // Stops every process started here and removes the namespaces; idempotent.
  Status teardown() {
    for (auto& p : processes_) p->stop();
    processes_.clear();
    if (torn_down_) return {};
    torn_down_ = true;
    auto rc = run_command({script_path().string(), "down", name_});
    if (!rc) return std::unexpected(rc.error());
    if (*rc != 0) return fail(IoKind::Other, "testbed.sh down failed with " + std::to_string(*rc));
    return {};
  }

 private:
  TestBed(std::string name, int hosts) : name_(std::move(name)), hosts_(hosts) {}

  std::string name_;
  int hosts_;
  bool torn_down_ = false;
  std::deque<std::unique_ptr<HostProcess>> processes_;
};

}  // namespace brisvane::testbed
