#include "engine/discovery.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "engine/events.hpp"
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

std::string clock_off_text(std::string_view name, Ipv4 from) {
  return "Found " + std::string(name) + " at " + format_ipv4(from) +
         ", but its clock is off by more than 15 minutes.";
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

// A one-time notice about a device: an "info" entry with `text` the first
// time its id is put into `noted`, while that set is below its cap.
bool note_once(Engine& engine, Locked<std::unordered_set<std::string>>& noted_set,
               const Hello& hello, const std::string& text) {
  bool first = false;
  {
    auto noted = noted_set.lock();
    if (noted->size() >= kKeyMismatchNoticeLimit) return false;
    first = noted->insert(hello.id).second;
  }
  if (first) history_add(engine, "info", text);
  return first;
}

bool is_tailscale_text(std::string_view ip) {
  auto addr = parse_ipv4(ip);
  return addr && in_tailscale_range(*addr);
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

DiscoveryOutcome handle_discovery_datagram(Engine& engine, ByteSpan datagram,
                                           const sockaddr_storage& from,
                                           const DiscoveryHooks& hooks) {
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
    outcome.noted_mismatch = note_once(engine, engine.key_mismatch_noted, *check.hello,
                                       found_text(check.hello->name, *check.sender));
    return outcome;
  }
  if (check.verdict == LanHelloVerdict::ClockOff) {
    outcome.noted_clock_off = note_once(engine, engine.clock_off_noted, *check.hello,
                                        clock_off_text(check.hello->name, *check.sender));
    return outcome;
  }
  if (check.verdict != LanHelloVerdict::Accepted) return outcome;
  if (hooks.after_verify) hooks.after_verify();

  const Hello& hello = *check.hello;
  const Ipv4 sender = *check.sender;
  const bool from_lan = !in_tailscale_range(sender);
  bool is_new = false, changed = false, saved = false, stale = false, recent = false, moves = false;
  {
    auto settings = engine.settings.lock();
    // The keys are swapped under this lock: a hello verified with keys that
    // were replaced meanwhile belongs to the old group and is dropped.
    if (engine_keys(engine) != keys) {
      outcome.keys_replaced = true;
      return outcome;
    }
    auto seen_map = engine.lan_seen.lock();
    const MonoTime now = engine.now();
    LanSeen& seen = (*seen_map)[hello.id];
    recent = younger_than(seen.last_hello, now, kReplyAge);
    stale = !heard_recently(seen.last_hello, now);
    seen.last_hello = now;
    // Every accepted hello from outside the Tailscale range is a sign of life
    // on the LAN, copies included: the same hello often reaches us through
    // Tailscale first and then over the LAN.
    if (from_lan) seen.last_lan_hello = now;

    auto peer = std::find_if(settings->peers.begin(), settings->peers.end(),
                             [&](const Peer& p) { return p.id == hello.id; });
    // A hello no newer than one already taken from that device (a copy, or a
    // replay from someone else's address) is a sign of life only: it may not
    // move the device, rename it or pair it again. The one exception is the
    // LAN copy of the hello whose Tailscale copy came first: it brings the
    // device back to its LAN address.
    moves =
        check.may_update_address || (check.equally_new && from_lan &&
                                     peer != settings->peers.end() && is_tailscale_text(peer->ip));
    if (moves) {
      seen.newest_ts = check.newest_ts;
      std::string ip = format_ipv4(sender);
      if (!from_lan && peer != settings->peers.end() &&
          younger_than(seen.last_lan_hello, now, kLanAddressHold))
        ip = peer->ip;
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
      // A failed save is not retried: the peer stays in memory and reaches
      // the file with the next save that succeeds.
      if (changed) saved = save_engine_settings(engine, *settings).has_value();
    }
  }
  outcome.paired = is_new;
  outcome.saved = saved;

  // The program's handlers run on the way: one that throws is logged and
  // skips nothing of the pairing, neither the answer nor the news for the
  // page.
  if (is_new) report_logged([&] { history_add(engine, "info", paired_text(hello, sender)); });
  if (moves && !recent && hello.kind == kHelloKindHello) {
    outcome.replied = true;
    std::string reply = build_hello(engine, *keys, kHelloKindReply);
    // To the discovery port, not to the port the datagram came from.
    const std::array<Ipv4, 1> to{sender};
    (void)send_to_all(engine, reply, to, false);
  }
  if (changed || stale) {
    outcome.peers_changed = true;
    emit_event_logged(engine, events::PeersChanged{});
  }
  return outcome;
}

Status discovery_receive_once(Engine& engine, int socket, MutableByteSpan buffer) {
  auto datagram = receive_datagram(socket, buffer);
  if (!datagram) return std::unexpected(datagram.error());
  // A datagram whose handling fails is logged and dropped: the loop goes on
  // with the next one, or LAN discovery would be over for this run.
  run_logged("udp: a datagram could not be handled", [&] {
    (void)handle_discovery_datagram(engine, ByteSpan(buffer.data(), datagram->size), datagram->from);
  });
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
