// Broadcast destinations and the thin socket layer the engine runs on (IPv4,
// CLOEXEC, no SIGPIPE, errors as values).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bytes.hpp"
#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"
#include "net/address.hpp"

namespace brisvane {

// The IPv4 address of a socket address, nothing for other families.
std::optional<Ipv4> ipv4_of(const sockaddr_storage& addr);
sockaddr_storage make_sockaddr(Ipv4 addr, std::uint16_t port);

// --- Broadcast destinations -----------------------------------------------

struct InterfaceAddress {
  Ipv4 address;
  Ipv4 netmask;
};

// The directed broadcast address of every usable interface address, in
// input order: loopback (127/8) and link-local (169.254/16) addresses and
// netmasks 0.0.0.0 and 255.255.255.255 give nothing.
std::vector<Ipv4> directed_broadcasts(std::span<const InterfaceAddress> interfaces);
// The IPv4 addresses of this machine's interfaces (getifaddrs); an error when
// the enumeration fails.
Result<std::vector<InterfaceAddress>> list_interface_addresses();

// Where one announcement goes: the limited broadcast, the directed
// broadcasts, every peer address that is a dotted IPv4 address (other texts
// are skipped) and the extra addresses; sorted ascending, without duplicates.
std::vector<Ipv4> hello_destinations(std::span<const Ipv4> broadcasts, std::span<const std::string> peer_ips,
                                     std::span<const Ipv4> extra);

// --- Sockets --------------------------------------------------------------

// The same owning descriptor under its other name.

// An IPv4 UDP socket bound to 0.0.0.0:port that may send broadcasts. No
// address reuse: a second copy of the program fails here.
Result<UniqueFd> bind_udp(std::uint16_t port);
// An IPv4 TCP listener on 0.0.0.0:port (SO_REUSEADDR, so a quick restart
// binds while old connections linger).
Result<UniqueFd> listen_tcp(std::uint16_t port, int backlog = 128);
Result<std::uint16_t> local_port(int fd);
// A second descriptor for the same socket (close-on-exec).
Result<UniqueFd> duplicate_fd(int fd);

struct Datagram {
  std::size_t size = 0;
  sockaddr_storage from{};
};

// Receives one datagram into `buf`. A datagram that does not fit is consumed
// and reported as an InvalidData error, never handed on cut short.
Result<Datagram> receive_datagram(int fd, MutableByteSpan buf);
Status send_datagram(int fd, ByteSpan payload, Ipv4 to, std::uint16_t port);
// Waits until `fd` can be read or `timeout` runs out (false).
Result<bool> wait_readable(int fd, std::chrono::milliseconds timeout);

}  // namespace brisvane
