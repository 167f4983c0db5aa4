/*
 * Converts between dotted IPv4 text, host-order Ipv4 values and sockaddr_storage, picks the UDP
 * and TCP ports, and works out where discovery announcements go. Addresses stay in host order
 * everywhere and are converted with htonl/ntohl only where a sockaddr_in is built or read. Every
 * socket made here is close-on-exec. Each failure comes back as an error value carrying context
 * text. The receive, send and poll loops retry on EINTR.
 */
#include "net/netutil.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brisvane {

// --- Addresses ------------------------------------------------------------

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  std::uint32_t value = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned octet = 0;
    // At most three digits are read per octet. So "1234.0.0.0" stops after "123" and then fails on
    // the missing dot, and the octet never exceeds 999.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      octet = octet * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t len = pos - start;
    // This rejects an empty octet, a value such as "256", and leading zeros such as "01". A lone
    // "0" passes.
    if (len == 0 || octet > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    value = (value << 8) | octet;
  }
  // Anything after the fourth octet, such as a trailing space, makes the whole text invalid.
  if (pos != text.size()) return std::nullopt;
  return Ipv4{value};
}

std::string format_ipv4(Ipv4 addr) {
  std::string out;
  out.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out.append(std::to_string(addr.octet(i)));
  }
  return out;
}

std::optional<Ipv4> ipv4_of(const sockaddr_storage& addr) {
  if (addr.ss_family != AF_INET) return std::nullopt;
  sockaddr_in sin;
  // The bytes are copied into a sockaddr_in rather than read through a cast of the storage.
  std::memcpy(&sin, &addr, sizeof sin);
  return Ipv4{ntohl(sin.sin_addr.s_addr)};
}

sockaddr_storage make_sockaddr(Ipv4 addr, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(addr.value);
  sockaddr_storage out{};
  std::memcpy(&out, &sin, sizeof sin);
  return out;
}

// --- Ports ----------------------------------------------------------------

PortChoice choose_ports(std::optional<std::string_view> port_base) {
  if (!port_base) return {};
  std::string_view text = *port_base;
  // Only one "+" is stripped. "+" alone leaves empty text and gives the defaults.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return {};
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {};
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The check runs after every digit, so a long digit string cannot overflow and "65536" gives
    // the defaults.
    if (value > 65535) return {};
  }
  auto udp = static_cast<std::uint16_t>(value);
  // For example, "47000" gives UDP 47000 and TCP 47001. "65535" gives 65535 for both, and "0"
  // gives 0 and 1.
  auto tcp = static_cast<std::uint16_t>(value == 65535 ? 65535 : value + 1);
  return {udp, tcp};
}

PortChoice choose_ports_from_env() {
  std::string name(kPortBaseVariable);
  const char* v = std::getenv(name.c_str());
  // An unset variable gives the defaults; a set but empty one is parsed and also gives the
  // defaults.
  if (v == nullptr) return choose_ports(std::nullopt);
  return choose_ports(std::string_view(v));
}

// --- Broadcast destinations -----------------------------------------------

std::vector<Ipv4> directed_broadcasts(std::span<const InterfaceAddress> interfaces) {
  std::vector<Ipv4> out;
  for (const auto& ifa : interfaces) {
    if (ifa.address.octet(0) == 127) continue;
    if (ifa.address.octet(0) == 169 && ifa.address.octet(1) == 254) continue;
    // A /0 or /32 mask has no broadcast address of its own.
    if (ifa.netmask.value == 0 || ifa.netmask.value == 0xFFFFFFFFu) continue;
    out.push_back(Ipv4{ifa.address.value | ~ifa.netmask.value});
  }
  return out;
}

Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(os_error(errno, "getifaddrs"));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Entries without an address, or of another family, are skipped.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress rec;
    sockaddr_in sin;
    std::memcpy(&sin, it->ifa_addr, sizeof sin);
    rec.address = Ipv4{ntohl(sin.sin_addr.s_addr)};
    // An address listed without a netmask gets 0.0.0.0, which yields nothing.
    if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET) {
      std::memcpy(&sin, it->ifa_netmask, sizeof sin);
      rec.netmask = Ipv4{ntohl(sin.sin_addr.s_addr)};
    }
    out.push_back(rec);
  }
  // Every record has been copied out by now, so the list can be freed.
  freeifaddrs(list);
  return out;
}

std::vector<Ipv4> hello_destinations(std::span<const Ipv4> broadcasts, std::span<const std::string> peer_ips,
                                     std::span<const Ipv4> extra) {
  std::vector<Ipv4> out;
  out.reserve(1 + broadcasts.size() + peer_ips.size() + extra.size());
  out.push_back(kLimitedBroadcast);
  out.insert(out.end(), broadcasts.begin(), broadcasts.end());
  for (const auto& ip : peer_ips) {
    if (auto a = parse_ipv4(ip)) out.push_back(*a);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  // Sorting places equal addresses next to each other so unique can drop repeats, such as a peer
  // that is also an extra address. The limited broadcast, being the largest value, ends up last.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// --- Sockets --------------------------------------------------------------

namespace {

Status bind_any(int fd, std::uint16_t port, std::string_view what) {
  sockaddr_storage addr = make_sockaddr(Ipv4{0}, port);
  // The length is that of sockaddr_in, because the storage holds an IPv4 address.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_in)) != 0) {
    return std::unexpected(os_error(errno, std::string(what) + " port " + std::to_string(port)));
  }
  return {};
}

}  // namespace

Result<UniqueFd> bind_udp(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_error(errno, "UDP socket"));
  // On this and later early returns, the UniqueFd closes the socket.
  if (auto st = bind_any(fd.get(), port, "bind UDP"); !st) return std::unexpected(st.error());
  int on = 1;
  // Without SO_BROADCAST, sending to a broadcast address is refused.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return std::unexpected(os_error(errno, "allow UDP broadcast"));
  }
  return fd;
}

Result<UniqueFd> listen_tcp(std::uint16_t port, int backlog) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_error(errno, "TCP socket"));
  int on = 1;
  // The option is set before bind, because bind is where it takes effect.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(os_error(errno, "TCP address reuse"));
  }
  if (auto st = bind_any(fd.get(), port, "bind TCP"); !st) return std::unexpected(st.error());
  if (::listen(fd.get(), backlog) != 0) return std::unexpected(os_error(errno, "listen on TCP"));
  return fd;
}

Result<std::uint16_t> local_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(os_error(errno, "local socket address"));
  }
  if (addr.ss_family != AF_INET) return std::unexpected(other_error("local socket address is not IPv4"));
  sockaddr_in sin;
  std::memcpy(&sin, &addr, sizeof sin);
  return ntohs(sin.sin_port);
}

Result<UniqueFd> duplicate_fd(int fd) {
  // The duplicate gets the lowest free descriptor number, with close-on-exec set in the same call.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(os_error(errno, "duplicate socket"));
  return UniqueFd(copy);
}

Result<Datagram> receive_datagram(int fd, MutableByteSpan buf) {
  Datagram d;
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    // The sender's address is written into d.from by recvmsg.
    msg.msg_name = &d.from;
    msg.msg_namelen = sizeof d.from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, "receive datagram"));
    }
    // MSG_TRUNC means the datagram was larger than buf and its tail was discarded. Only part of it
    // was received, so it is reported instead of returned.
    if (msg.msg_flags & MSG_TRUNC) {
      return fail(IoKind::InvalidData, "datagram longer than " + std::to_string(buf.size()) + " bytes");
    }
    d.size = static_cast<std::size_t>(n);
    return d;
  }
}

Status send_datagram(int fd, ByteSpan payload, Ipv4 to, std::uint16_t port) {
  sockaddr_storage addr = make_sockaddr(to, port);
  for (;;) {
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
    ssize_t n = ::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                         sizeof(sockaddr_in));
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return std::unexpected(os_error(errno, "send datagram to " + format_ipv4(to)));
  }
}

Result<bool> wait_readable(int fd, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a poll interrupted by a signal resumes with only the time left,
  // not the full timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // An elapsed deadline still gives one non-blocking poll instead of a negative (infinite) wait.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, "wait for socket"));
    }
    // True once poll reports any event, which includes error and hang-up conditions as well as
    // readable data.
    return r > 0;
  }
}

}  // namespace brisvane
