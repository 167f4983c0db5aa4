// The user's other devices on the Tailscale network, from the output of
// `tailscale status --json`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.hpp"
#include "lib/subprocess.hpp"
#include "net/netutil.hpp"

namespace brisvane {

inline constexpr std::chrono::milliseconds kTailscaleTimeLimit{5000};
// When to ask again: after a run of the tool, and when it is not installed.
inline constexpr std::chrono::seconds kTailscaleRefresh{60};
inline constexpr std::chrono::seconds kTailscaleMissingRefresh{600};

struct TailscaleStatus {
  bool missing = false;    // the tool is not installed; ips is empty
  std::vector<Ipv4> ips;   // 100.64.0.0/10 addresses of this user's online peers
};

// More output than this is not a status the tool would print: the run is
// ended at once and gives no addresses.
inline constexpr std::size_t kTailscaleOutputCap = 16 * 1024 * 1024;

struct TailscaleOptions {
  std::string program = "tailscale";  // looked up in PATH unless it holds a "/"
  std::chrono::milliseconds time_limit = kTailscaleTimeLimit;
  std::size_t max_output = kTailscaleOutputCap;
};

// Runs the tool once and reads its output; never takes much longer than the
// time limit, and never keeps more than the output cap, whatever the tool or
// its children do.
TailscaleStatus tailscale_status(const TailscaleOptions& options = {});
// How long until the next query after this outcome.
std::chrono::seconds tailscale_retry_after(const TailscaleStatus& status);

// The addresses in the tool's output: Self.UserID must be a 64-bit signed
// integer and Peer an object, else nothing.
std::vector<Ipv4> parse_tailscale_status(std::string_view output);
// From the values of Peer: each peer of `own_user` that is Online (true) adds
// its TailscaleIPs entries that lie in 100.64.0.0/10, in order.
std::vector<Ipv4> tailscale_peer_ips(const Json& peers, std::int64_t own_user);
// One TailscaleIPs entry: a dotted IPv4 text in 100.64.0.0/10, else nothing.
std::optional<Ipv4> tailscale_ip_value(const Json& entry);

}  // namespace brisvane
