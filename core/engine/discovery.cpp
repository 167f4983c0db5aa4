#include "engine/discovery.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "engine/state.hpp"
#include "lib/threads.hpp"
#include "paths.hpp"

namespace brisvane {

namespace {

using std::chrono::seconds;

// True when `last` is present and fewer than `age` whole seconds old.
bool younger_than(const std::optional<MonoTime>& last, MonoTime now, seconds age) {
  if (!last) return false;
  return std::chrono::duration_cast<seconds>(now - *last) < age;
}

std::string found_text(std::string_view name, Ipv4 from) {
  return "Found \"" + std::string(name) + "\" at " + format_ipv4(from) + ", but it uses a different sync key.";
}

std::string paired_text(const Hello& hello, Ipv4 from) {
  return "Paired with " + hello.name + " (" + hello.platform + ", " + format_ipv4(from) + ")";
}

// Sends `payload` to each address at the discovery port, under the socket's
// lock so that two announcements never interleave. False when there is no
// socket; a failed send is skipped unless `stop_on_error`.
bool send_to_all(Engine& engine, std::string_view payload, std::span<const Ipv4> to, bool stop_on_error) {
  auto socket = engine.udp_socket.lock();
  if (!socket->has_value()) return false;
  for (Ipv4 addr : to) {
    auto sent = send_datagram((*socket)->get(), as_bytes(payload), addr, kDiscoveryPort);
    if (!sent && stop_on_error) return false;
  }
  return true;
}

// The one-time notice about a device with another sync key.
bool note_key_mismatch(Engine& engine, const Hello& hello, Ipv4 from) {
  bool first = false;
  {
    auto noted = engine.key_mismatch_noted.lock();
    if (noted->size() >= kKeyMismatchNoticeLimit) return false;
    first = noted->insert(hello.id).second;
  }
  if (first) history_add(engine, "info", found_text(hello.name, from));
  return first;
}

}  // namespace

std::string build_hello(Engine& engine, const Keys& keys, std::string_view kind) {
  auto settings = engine.settings.lock();
  std::uint16_t port = *engine.tcp_port.lock();
  Hello hello = hello_new(keys, kind, settings->device_id, settings->device_name, port, now_ms());
  std::string out;
  out.reserve(128);
  if (!serialize_hello(hello, out)) return {};
  return out;
}

std::vector<Ipv4> announce_destinations(Engine& engine, std::span<const Ipv4> extra) {
  std::vector<Ipv4> broadcasts;
  if (auto interfaces = list_interface_addresses()) broadcasts = directed_broadcasts(*interfaces);
  std::vector<std::string> peer_ips;
  {
    auto settings = engine.settings.lock();
    for (const Peer& p : settings->peers) peer_ips.push_back(p.ip);
  }
  return hello_destinations(broadcasts, peer_ips, extra);
}

void announce_hello_to(Engine& engine, std::span<const Ipv4> extra) {
  auto keys = engine_keys(engine);
  if (!keys) return;
  std::string payload = build_hello(engine, *keys, kHelloKindHello);
  std::vector<Ipv4> to = announce_destinations(engine, extra);
  (void)send_to_all(engine, payload, to, false);
}

void announce_hello(Engine& engine) { announce_hello_to(engine, {}); }

DiscoveryOutcome handle_discovery_datagram(Engine& engine, ByteSpan datagram, const sockaddr_storage& from) {
  DiscoveryOutcome outcome;
  auto keys = engine_keys(engine);
  std::string own_id = engine.settings.lock()->device_id;

  LanHelloContext ctx;
  ctx.keys = keys.get();
  ctx.own_id = own_id;
  ctx.now_ms = now_ms();
  ctx.last_accepted_ts = [&engine](std::string_view id) -> std::optional<std::uint64_t> {
    auto seen = engine.lan_seen.lock();
    auto it = seen->find(std::string(id));
    if (it == seen->end()) return std::nullopt;
    return it->second.newest_ts;
  };
  LanHelloCheck check = check_lan_hello(datagram, from, ctx);
  outcome.verdict = check.verdict;
  if (check.verdict == LanHelloVerdict::KeyMismatch) {
    outcome.noted_mismatch = note_key_mismatch(engine, *check.hello, *check.sender);
    return outcome;
  }
  if (check.verdict != LanHelloVerdict::Accepted) return outcome;

  const Hello& hello = *check.hello;
  const Ipv4 sender = *check.sender;
  bool is_new = false, changed = false, stale = false, recent = false;
  {
    auto settings = engine.settings.lock();
    auto seen_map = engine.lan_seen.lock();
    const MonoTime now = engine.now();
    LanSeen& seen = (*seen_map)[hello.id];
    recent = younger_than(seen.last_hello, now, kReplyAge);
    stale = !heard_recently(seen.last_hello, now);
    seen.last_hello = now;

    // A hello no newer than one already taken from that device (a copy, or a
    // replay from someone else's address) is a sign of life only: it may not
    // move the device, rename it or pair it again.
    if (check.may_update_address) {
      seen.newest_ts = check.newest_ts;
      auto peer = std::find_if(settings->peers.begin(), settings->peers.end(),
                               [&](const Peer& p) { return p.id == hello.id; });
      std::string ip = format_ipv4(sender);
      if (in_tailscale_range(sender)) {
        if (peer != settings->peers.end() && younger_than(seen.last_lan_hello, now, kLanAddressHold))
          ip = peer->ip;
      } else {
        seen.last_lan_hello = now;
      }
      if (peer == settings->peers.end()) {
        settings->peers.push_back(Peer{hello.id, "", "", "", 0});
        peer = std::prev(settings->peers.end());
        is_new = true;
      }
      changed = is_new || peer->ip != ip || peer->name != hello.name || peer->port != hello.port ||
                peer->platform != hello.platform;
      peer->name = hello.name;
      peer->platform = hello.platform;
      peer->ip = ip;
      peer->port = hello.port;
      if (changed) (void)save_settings(*settings, engine.data_dir);
    }
  }
  outcome.paired = is_new;
  outcome.saved = changed;

  if (is_new) history_add(engine, "info", paired_text(hello, sender));
  if (check.may_update_address && !recent && hello.kind == kHelloKindHello) {
    outcome.replied = true;
    std::string reply = build_hello(engine, *keys, kHelloKindReply);
    // To the discovery port, not to the port the datagram came from.
    const std::array<Ipv4, 1> to{sender};
    (void)send_to_all(engine, reply, to, false);
  }
  if (changed || stale) {
    outcome.peers_changed = true;
    emit_event(engine, events::PeersChanged{});
  }
  return outcome;
}

Status discovery_receive_once(Engine& engine, int socket, MutableByteSpan buffer) {
  auto datagram = receive_datagram(socket, buffer);
  if (!datagram) return std::unexpected(datagram.error());
  (void)handle_discovery_datagram(engine, ByteSpan(buffer.data(), datagram->size), datagram->from);
  return {};
}

void discovery_receive_loop(std::shared_ptr<Engine> engine, UniqueFd socket) {
  std::vector<std::uint8_t> buffer(kDiscoveryBufferSize);
  for (;;) {
    if (!discovery_receive_once(*engine, socket.get(), buffer)) std::this_thread::sleep_for(kDiscoveryErrorPause);
  }
}

void discovery_thread_main(std::shared_ptr<Engine> engine, UniqueFd socket) {
  discovery_receive_loop(std::move(engine), std::move(socket));
}

bool add_address_probe(Engine& engine, Ipv4 address, const ProbeOptions& options) {
  const std::string dotted = format_ipv4(address);
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    auto keys = engine_keys(engine);
    if (!keys) return false;
    std::string payload = build_hello(engine, *keys, kHelloKindHello);
    const std::array<Ipv4, 1> to{address};
    if (!send_to_all(engine, payload, to, true)) return false;
    std::this_thread::sleep_for(options.pause);
    for (const PeerView& view : peers_snapshot(engine))
      if (view.online && view.ip == dotted) return true;
  }
  return false;
}

}  // namespace brisvane
