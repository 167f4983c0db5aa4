#include "net/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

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
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

}  // namespace

Result<UniqueFd> tcp_connect(Ipv4 addr, std::uint16_t port, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(os_error(errno));
  const sockaddr_storage to = make_sockaddr(addr, port);
  const auto deadline = Clock::now() + timeout;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_error(errno));
    for (;;) {
      pollfd p{fd.get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, millis_until(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      if (ready == 0) return std::unexpected(timed_out());
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return std::unexpected(os_error(errno));
    }
    if (err != 0) return std::unexpected(os_error(err));
  }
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

Result<std::size_t> SocketSource::read_some(MutableByteSpan buf) {
  if (buf.empty()) return 0;
  if (deadline_) {
    for (;;) {
      int wait = millis_until(*deadline_);
      if (wait == 0) return std::unexpected(timed_out());
      if (read_timeout_.count() > 0 && read_timeout_.count() < wait) {
        wait = static_cast<int>(read_timeout_.count());
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      if (ready > 0) break;
    }
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timed_out());
    return std::unexpected(os_error(errno));
  }
}

Status SocketSink::write_all(ByteSpan data) {
  while (!data.empty()) {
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
