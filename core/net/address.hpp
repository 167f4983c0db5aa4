// IPv4 addresses and the engine's ports: plain values, no sockets.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

// --- Addresses ------------------------------------------------------------

// An IPv4 address as a number in host order (10.1.2.3 is 0x0A010203), so that
// ordering follows the dotted form.
struct Ipv4 {
  std::uint32_t value = 0;

  static constexpr Ipv4 from_octets(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return Ipv4{(std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d};
  }
  constexpr std::uint8_t octet(int i) const { return static_cast<std::uint8_t>(value >> (24 - 8 * i)); }

  auto operator<=>(const Ipv4&) const = default;
};

inline constexpr Ipv4 kLimitedBroadcast{0xFFFFFFFFu};

// Strict dotted form: four decimal octets 0..255, no leading zeros, no sign,
// no white space.
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string format_ipv4(Ipv4 addr);

// 100.64.0.0/10: where Tailscale hands out its addresses.
constexpr bool in_tailscale_range(Ipv4 addr) {
  return addr.octet(0) == 100 && addr.octet(1) >= 64 && addr.octet(1) <= 127;
}

// --- Ports ----------------------------------------------------------------

// Every hello, reply and probe goes to this port, whatever port is bound here.
inline constexpr std::uint16_t kDiscoveryPort = 47820;
inline constexpr std::uint16_t kDefaultTcpPort = 47821;
inline constexpr std::string_view kPortBaseVariable = "BRISVANE_PORT_BASE";

struct PortChoice {
  std::uint16_t udp = kDiscoveryPort;
  std::uint16_t tcp = kDefaultTcpPort;
  bool operator==(const PortChoice&) const = default;
};

// From the text of BRISVANE_PORT_BASE (nothing when unset): an unsigned 16-bit
// decimal number, one leading "+" allowed, gives UDP = number and TCP =
// number + 1 held at 65535; anything else gives 47820 and 47821.
PortChoice choose_ports(std::optional<std::string_view> port_base);
// The same, reading the variable from the environment.
PortChoice choose_ports_from_env();

}  // namespace brisvane
