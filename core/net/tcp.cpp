/*
 * Connects TCP sockets with a timeout, sets socket options, and implements SocketSource reads and
 * SocketSink writes bounded by a deadline, a per-wait timeout and a PaceMeter. The connect runs
 * non-blocking, and the socket is switched back to blocking once it has connected. Reads and
 * writes with no deadline or active pace use plain blocking calls, where an expired SO_RCVTIMEO or
 * SO_SNDTIMEO shows as EAGAIN and becomes TimedOut. Otherwise each call first tries a non-blocking
 * transfer and then waits through wait_ready, which charges the time spent in poll to the pace.
 */
#include "net/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brisvane {
namespace {

using Clock = std::chrono::steady_clock;

IoError timed_out() { return IoError{IoKind::TimedOut, kTimedOutText}; }

// Milliseconds left until `deadline`, rounded up, at least 0.
int millis_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up keeps poll from returning before the deadline: 1.2 ms left gives 2. The result is
  // capped to fit poll's int argument.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

Status set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(os_error(errno));
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, wanted) != 0) return std::unexpected(os_error(errno));
  return {};
}

Status set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  // For example, 2500 ms gives 2 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

}  // namespace

Result<UniqueFd> tcp_connect(Ipv4 addr, std::uint16_t port, std::chrono::milliseconds timeout) {
  // A non-blocking socket makes connect return at once, so the wait can be bounded by poll.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(os_error(errno));
  const sockaddr_storage to = make_sockaddr(addr, port);
  const auto deadline = Clock::now() + timeout;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) != 0) {
    // With EINTR or EINPROGRESS, the connection goes on in the background and is awaited the same
    // way.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_error(errno));
    for (;;) {
      pollfd p{fd.get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, millis_until(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      // On a timeout, the UniqueFd closes the half-open socket.
      if (ready == 0) return std::unexpected(timed_out());
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Once the socket is writable, SO_ERROR gives the connect's outcome: 0 for success, otherwise
    // an errno such as ECONNREFUSED.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return std::unexpected(os_error(errno));
    }
    if (err != 0) return std::unexpected(os_error(err));
  }
  // The socket is returned in blocking mode, which the unpaced reads and writes rely on for their
  // socket timeouts.
  if (auto st = set_blocking(fd.get(), true); !st) return std::unexpected(st.error());
  return fd;
}

Status set_read_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_RCVTIMEO, timeout);
}

Status set_write_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_SNDTIMEO, timeout);
}

Status set_no_delay(int fd) {
  int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

std::string peer_address_text(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  // The buffer is sized for an IPv6 text, so it also fits any IPv4 text.
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) return {};
  } else if (addr.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (!::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) return {};
  } else {
    return {};
  }
  return text;
}

namespace {

// Waits until `fd` is ready for `events`, for at most the least of: the
// time left until `deadline` (when set), the pace's stretch (when active) and
// `each_wait` (when not zero). Every wait is charged to the pace. Fails with
// TimedOut when the deadline passed, the pace fell below its floor, or one
// wait ran for `each_wait` in full.
Status wait_ready(int fd, short events, std::optional<Clock::time_point> deadline,
                  PaceMeter& pace, std::chrono::milliseconds each_wait) {
  // The total time spent polling in this call, checked against each_wait.
  Clock::duration waited_here{};
  for (;;) {
    // -1 lets poll block without limit. limit keeps the smallest bound: with 800 ms to the
    // deadline, a 300 ms pace stretch and 4700 of 5000 ms already waited, the wait is 300 ms.
    int wait = -1;
    auto limit = [&wait](int ms) { wait = wait < 0 ? ms : std::min(wait, ms); };
    if (deadline) {
      const int left = millis_until(*deadline);
      if (left == 0) return std::unexpected(timed_out());
      limit(left);
    }
    if (pace.active()) {
      if (pace.too_slow()) return std::unexpected(timed_out());
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(pace.wait_left()).count();
      // At least 1 ms, so a pace whose stretch is nearly used does not spin with zero-length
      // polls.
      limit(static_cast<int>(std::clamp<long long>(ms, 1, 0x7fffffff)));
    }
    if (each_wait.count() > 0) {
      const auto left = each_wait - std::chrono::ceil<std::chrono::milliseconds>(waited_here);
      if (left.count() <= 0) return std::unexpected(timed_out());
      limit(static_cast<int>(std::min<long long>(left.count(), 0x7fffffff)));
    }
    pollfd p{fd, events, 0};
    const auto start = Clock::now();
    const int ready = ::poll(&p, 1, wait);
    const auto spent = Clock::now() - start;
    waited_here += spent;
    if (pace.active()) pace.waited(spent);
    if (ready > 0) return {};
    // A poll that ran out or was interrupted loops. The checks at the top then decide whether a
    // bound has been reached.
    if (ready < 0 && errno != EINTR) return std::unexpected(os_error(errno));
  }
}

}  // namespace


Result<std::size_t> SocketSource::read_some(MutableByteSpan buf) {
  // An empty buffer returns 0 without touching the socket, so 0 from recv below keeps meaning the
  // peer closed.
  if (buf.empty()) return 0;
  if (deadline_ || pace_.active()) return read_waiting(buf);
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timed_out());
    return std::unexpected(os_error(errno));
  }
}

Result<std::size_t> SocketSource::read_waiting(MutableByteSpan buf) {
  // Bytes already there are taken at once; only a real wait is charged.
  if (deadline_ && millis_until(*deadline_) == 0) return std::unexpected(timed_out());
  for (;;) {
    // MSG_DONTWAIT makes this single call non-blocking even though the socket itself blocks.
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) {
      if (pace_.active()) pace_.moved(static_cast<std::uint64_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
    // read_timeout_ bounds each single wait, while the deadline and the pace bound the read as a
    // whole.
    if (auto st = wait_ready(fd_, POLLIN, deadline_, pace_, read_timeout_); !st) {
      return std::unexpected(st.error());
    }
  }
}

Status SocketSink::write_paced(ByteSpan data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      pace_.moved(static_cast<std::uint64_t>(n));
      // A partial send moves the view forward, and the rest is tried again.
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
    // Paced writes have no deadline; only write_timeout_ and the pace can end the wait.
    if (auto st = wait_ready(fd_, POLLOUT, std::nullopt, pace_, write_timeout_); !st) return st;
  }
  return {};
}

Status SocketSink::write_all(ByteSpan data) {
  if (pace_.active()) return write_paced(data);
  while (!data.empty()) {
    // A blocking send may still send only part of the data, so the loop continues until all of it
    // is sent.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timed_out());
      return std::unexpected(os_error(errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace brisvane
