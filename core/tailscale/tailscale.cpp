/*
 * Collects the Tailscale addresses of the same user's online devices from `tailscale status
 * --json`. tailscale_status runs the tool under a deadline and an output cap, then hands its
 * output to parse_tailscale_status. That function reads Self.UserID and passes the Peer object to
 * tailscale_peer_ips, which filters peers by user and online flag and keeps the entries
 * tailscale_ip_value accepts. Every structural problem gives an empty list rather than an error.
 * tailscale_retry_after picks the next wait only from whether the tool was missing.
 */
#include "tailscale/tailscale.hpp"

#include <limits>

namespace brisvane {

std::optional<Ipv4> tailscale_ip_value(const Json& entry) {
  if (!entry.is_string()) return std::nullopt;
  auto addr = parse_ipv4(entry.get_ref<const std::string&>());
  if (!addr || !in_tailscale_range(*addr)) return std::nullopt;
  return addr;
}

namespace {

// Floating-point values and unsigned values above the int64 maximum give nothing, so such a UserID
// never matches.
std::optional<std::int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::vector<Ipv4> tailscale_peer_ips(const Json& peers, std::int64_t own_user) {
  std::vector<Ipv4> out;
  if (!peers.is_object()) return out;
  for (const auto& [key, peer] : peers.items()) {
    (void)key;
    if (!peer.is_object()) continue;
    auto user = peer.find("UserID");
    // A UserID that is missing or unreadable as int64 compares unequal to own_user, so that peer
    // is skipped.
    if (user == peer.end() || as_i64(*user) != own_user) continue;
    auto online = peer.find("Online");
    // Only a JSON true counts; "Online": "true" as text skips the peer.
    if (online == peer.end() || !online->is_boolean() || !online->get<bool>()) continue;
    auto ips = peer.find("TailscaleIPs");
    if (ips == peer.end() || !ips->is_array()) continue;
    for (const auto& entry : *ips) {
      if (auto a = tailscale_ip_value(entry)) out.push_back(*a);
    }
  }
  return out;
}

std::vector<Ipv4> parse_tailscale_status(std::string_view output) {
  // Unlike the settings file, a byte-order mark is refused here and a repeated key keeps its last
  // value.
  auto j = parse_json_strict(output, JsonReadOptions{BomRule::Refuse, DuplicateKeys::LastWins});
  if (!j || !j->is_object()) return {};
  auto self = j->find("Self");
  if (self == j->end() || !self->is_object()) return {};
  auto uid = self->find("UserID");
  if (uid == self->end()) return {};
  auto own = as_i64(*uid);
  if (!own) return {};
  auto peers = j->find("Peer");
  if (peers == j->end() || !peers->is_object()) return {};
  return tailscale_peer_ips(*peers, *own);
}

TailscaleStatus tailscale_status(const TailscaleOptions& options) {
  TailscaleStatus status;
  ToolRun run = run_tool_with_deadline(options.program, {"status", "--json"}, options.time_limit,
                                       options.max_output);
  if (run.start == ToolStart::NotFound) {
    status.missing = true;
    return status;
  }
  // A start failure other than not-found, or output over the cap, gives empty ips with missing
  // false, so the next query comes after the shorter refresh.
  if (run.start != ToolStart::Ran || run.too_much_output) return status;
  // The exit code is never looked at; whatever was printed counts.
  status.ips = parse_tailscale_status(run.output);
  return status;
}

std::chrono::seconds tailscale_retry_after(const TailscaleStatus& status) {
  return status.missing ? kTailscaleMissingRefresh : kTailscaleRefresh;
}

}  // namespace brisvane
