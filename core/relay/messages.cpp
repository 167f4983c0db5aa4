#include "relay/messages.hpp"

#include <algorithm>

#include "engine/events.hpp"
#include "engine/state.hpp"
#include "paths.hpp"
#include "lib/text.hpp"

namespace brisvane {

namespace {


// The transfer stream's magic starts with this byte.
constexpr std::uint8_t kStreamFirstByte = 'B';

// Takes `ts` as the newest hello from `id` when it is newer than every hello
// accepted from that device before, on the LAN or through the relay, in
// this run or (through the stored times) in one shortly before.
bool claim_newer_hello(Engine& engine, const std::string& id, std::uint64_t ts, std::uint64_t now) {
  auto lan = engine.lan_seen.lock();
  auto stored = engine.relay_hellos.lock();
  std::optional<std::uint64_t> newest = hello_store_newest(*stored, id);
  if (auto it = lan->find(id); it != lan->end() && it->second.newest_ts)
    newest = std::max(newest.value_or(0), *it->second.newest_ts);
  if (newest && ts <= *newest) return false;
  // Memory only: the file is written after these locks are released.
  hello_store_note(*stored, id, ts, now);
  // The shared record: only the time stamp, not a sign of life on the LAN.
  if (auto it = lan->find(id); it != lan->end()) it->second.newest_ts = ts;
  return true;
}

// The presence set takes a new id only while it holds fewer than the cap; a
// group is far smaller, so only a flood of made-up ids reaches it.
void add_present(Engine& engine, const std::string& id) {
  auto present = engine.relay_present.lock();
  if (present->size() < kRelayPresentCap) present->insert(id);
}

// Marks presence news and sends what is due now.
void presence_changed(Engine& engine, RelayClient& client, const Keys& keys, bool hello_to_group) {
  client.presence.peers_changed = true;
  if (hello_to_group) client.presence.group_hello = true;
  (void)flush_presence(engine, client, keys);
}

}  // namespace

std::set<std::string> relay_peer_ids(const Json& peers) {
  std::set<std::string> out;
  if (!peers.is_array()) return out;
  for (const Json& p : peers)
    if (auto id = json_uuid_field(p)) out.insert(*id);
  return out;
}

std::optional<std::string> json_uuid_field(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (!is_uuid_text(text)) return std::nullopt;
  return ascii_lower(text);
}

bool is_blob_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::optional<MonoTime> flush_presence(Engine& engine, RelayClient& client, const Keys& keys) {
  PresencePace& pace = client.presence;
  const MonoTime now = engine.now();
  std::optional<MonoTime> next;
  auto due = [&](const std::optional<MonoTime>& last, MonoTime::duration gap) {
    if (!last || now - *last >= gap) return true;
    next = next ? std::min(*next, *last + gap) : *last + gap;
    return false;
  };
  if (pace.group_hello && due(pace.last_group_hello, kGroupHelloGap)) {
    pace.group_hello = false;
    pace.last_group_hello = now;
    relay_send_hello(engine, client, keys, kHelloKindHello, kWholeGroup);
  }
  if (pace.peers_changed && due(pace.last_peers_changed, kPeersChangedGap)) {
    pace.peers_changed = false;
    pace.last_peers_changed = now;
    emit_event_logged(engine, events::PeersChanged{});
  }
  return next;
}

bool peer_info_differs(const std::optional<Peer>& stored, const Hello& hello) {
  return !stored || stored->name != hello.name || stored->platform != hello.platform;
}

void relay_send_hello(Engine& engine, RelayClient& client, const Keys& keys, std::string_view kind,
                      const DeviceIdBytes& recipient) {
  Settings settings = settings_snapshot(engine);
  Hello hello = hello_new(keys, kind, settings.device_id, settings.device_name, 0, now_ms());
  std::string text;
  if (!serialize_hello(hello, text)) return;
  (void)client.send_binary(recipient, relay_seal(keys, as_bytes(text)));
}

RelayHelloOutcome relay_handle_hello(Engine& engine, RelayClient& client, const Keys& keys, const Hello& hello,
                                     const DeviceIdBytes& sender, std::uint64_t now) {
  RelayHelloOutcome out;
  if (hello.app != kHelloApp) return out;
  if (hello.id == settings_snapshot(engine).device_id) return out;
  auto id_bytes = parse_uuid_bytes(hello.id);
  if (!id_bytes || *id_bytes != sender) return out;
  if (hello.name.size() > kHelloMaxName || hello.platform.size() > kHelloMaxPlatform) return out;
  if (hello.group != keys.group) return out;
  if (!verify_hello_sig(keys, hello_sign_text(hello), hello.sig)) return out;
  if (!hello_is_fresh(hello.ts, now)) return out;
  out.accepted = true;

  // Name and platform came from another device: cleaned as on the LAN
  // before they are compared, stored or shown. The signature covered them
  // as sent.
  Hello cleaned = hello;
  clean_hello_texts(cleaned);
  const std::string id = ascii_lower(hello.id);
  add_present(engine, id);
  const bool newer = claim_newer_hello(engine, hello.id, hello.ts, now);
  if (newer) {
    // A write held back by the pace goes out with a later round of the loop.
    (void)save_relay_hellos(engine, HelloSave::Paced);
    const std::optional<Peer> stored = find_peer(engine, hello.id);
    if (peer_info_differs(stored, cleaned)) {
      (void)upsert_peer(engine, hello.id, cleaned.name, cleaned.platform);
      out.updated = true;
    }
    if (!stored) {
      out.paired = true;
      // A handler of the program that throws on the entry is logged and
      // skips nothing: the page still hears of the device, and the device
      // still gets its answer (a copy of this hello would not be answered).
      report_logged([&] {
        history_add(engine, "info", "Paired with " + cleaned.name + " (" + cleaned.platform + ", Brisvane Remote)");
      });
    }
  }
  presence_changed(engine, client, keys, false);
  if (newer && hello.kind == kHelloKindHello) {
    relay_send_hello(engine, client, keys, kHelloKindReply, sender);
    out.replied = true;
  }
  return out;
}

void handle_relay_text(Engine& engine, RelayClient& client, const Keys& keys, std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json || !json->is_object()) return;
  auto t = json->find("t");
  if (t == json->end() || !t->is_string()) return;
  const std::string kind = t->get<std::string>();
  auto member = [&](const char* name) -> const Json& {
    static const Json kNull;
    auto it = json->find(name);
    return it == json->end() ? kNull : *it;
  };

  if (kind == "join") {
    auto id = json_uuid_field(member("id"));
    if (!id) return;
    add_present(engine, *id);
    presence_changed(engine, client, keys, true);
  } else if (kind == "peers") {
    std::unordered_set<std::string> ids;
    if (const Json& peers = member("peers"); peers.is_array()) {
      // In the service's order, so that a list past the cap keeps its head.
      for (const Json& p : peers) {
        if (ids.size() >= kRelayPresentCap) break;
        if (auto id = json_uuid_field(p)) ids.insert(std::move(*id));
      }
    }
    *engine.relay_present.lock() = std::move(ids);
    presence_changed(engine, client, keys, true);
  } else if (kind == "leave") {
    auto id = json_uuid_field(member("id"));
    if (!id) return;
    engine.relay_present.lock()->erase(*id);
    presence_changed(engine, client, keys, false);
  } else if (kind == "blob") {
    const Json& blob = member("id");
    auto from = json_uuid_field(member("from"));
    if (!blob.is_string() || !is_blob_id(blob.get_ref<const std::string&>()) || !from) return;
    if (client.hooks.blob_stored) client.hooks.blob_stored(blob.get<std::string>(), *from);
  } else if (kind == "error") {
    auto to = json_uuid_field(member("to"));
    if (!to) return;
    const Json& code = member("code");
    if (client.hooks.delivery_error) client.hooks.delivery_error(*to, code.is_string() ? code.get<std::string>() : "");
  }
}

void handle_relay_binary(Engine& engine, RelayClient& client, const Keys& keys, ByteSpan frame, std::uint64_t now) {
  auto parts = split_relay_frame(frame);
  if (!parts) return;
  Bytes plain = relay_unseal(keys, parts->sealed);
  if (plain.empty()) return;
  if (plain[0] == kStreamFirstByte) {
    if (client.hooks.inline_transfer) client.hooks.inline_transfer(parts->device, std::move(plain));
    return;
  }
  if (plain[0] != '{') return;
  std::size_t end = plain.size();
  while (end > 0 && plain[end - 1] == 0) --end;
  const std::string_view text(reinterpret_cast<const char*>(plain.data()), end);
  if (client.hooks.acknowledgement && client.hooks.acknowledgement(text, parts->device, keys)) return;
  auto hello = deserialize_hello(as_bytes(text));
  if (!hello) return;
  (void)relay_handle_hello(engine, client, keys, *hello, parts->device, now);
}

}  // namespace brisvane
