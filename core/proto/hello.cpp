/*
 * Builds, writes, reads and vets the signed hello record. hello_new fills the fields and signs the
 * text that hello_sign_text makes of them. serialize_hello and deserialize_hello carry a Hello to
 * and from compact JSON. check_lan_hello parses a datagram and applies the cheap checks, the key
 * group, the signature and the freshness window in that order. Only then does it ask the caller
 * for the device's last accepted time stamp. Texts from the network are cleaned only after the
 * signature was checked on them as received.
 */
#include "proto/hello.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "lib/json.hpp"
#include "lib/text.hpp"

namespace brisvane {

Hello hello_new(const Keys& keys, std::string_view kind, std::string_view id, std::string_view name,
                std::uint16_t port, std::uint64_t ts) {
  Hello h;
  h.app = std::string(kHelloApp);
  h.v = kHelloVersion;
  h.kind = std::string(kind);
  h.id = std::string(id);
  h.name = std::string(name);
  h.platform = std::string(kHelloPlatform);
  h.port = port;
  h.ts = ts;
  h.group = keys.group;
  h.sig = sign_text(keys, hello_sign_text(h));
  return h;
}

// Example: kind "hello", id "a", name "N", platform "linux", port 5000 and ts 7 give
// "BVHL1|hello|a|N|linux|5000|7"; app, v and group are not covered.
std::string hello_sign_text(const Hello& h) {
  std::string text;
  // The 32 extra bytes cover the five bars and both numbers, which have at most 5 and 20 digits.
  text.reserve(kHelloSignPrefix.size() + h.kind.size() + h.id.size() + h.name.size() + h.platform.size() + 32);
  text.append(kHelloSignPrefix);
  text.append(h.kind).push_back('|');
  text.append(h.id).push_back('|');
  text.append(h.name).push_back('|');
  text.append(h.platform).push_back('|');
  text.append(std::to_string(h.port)).push_back('|');
  text.append(std::to_string(h.ts));
  return text;
}

bool verify_hello_sig(const Keys& keys, std::string_view text, std::string_view sig) {
  return check_text_signature(keys, text, sig);
}

// Only appends to `out` and never fails; OrderedJson keeps the keys in insertion order.
Status serialize_hello(const Hello& h, std::string& out) {
  OrderedJson j;
  j["app"] = h.app;
  j["v"] = h.v;
  j["kind"] = h.kind;
  j["id"] = h.id;
  j["name"] = h.name;
  j["platform"] = h.platform;
  j["port"] = h.port;
  j["ts"] = h.ts;
  j["group"] = h.group;
  j["sig"] = h.sig;
  out.append(dump_json(j));
  return {};
}

namespace {

IoError hello_error(std::string_view what) { return invalid_data_error("invalid Hello: " + std::string(what)); }

Status read_text(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return std::unexpected(hello_error("`" + std::string(key) + "` is not a string"));
  out = v.get<std::string>();
  return {};
}

// An unsigned JSON integer no larger than `max`.
Result<std::uint64_t> read_unsigned(const Json& v, std::string_view key, std::uint64_t max) {
  // A negative integer passes this check but fails is_number_unsigned, so it is out of range; a
  // float is not an integer. A port of 70000 exceeds 65535.
  if (!v.is_number_integer()) return std::unexpected(hello_error("`" + std::string(key) + "` is not an integer"));
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
    return std::unexpected(hello_error("`" + std::string(key) + "` is out of range"));
  }
  return v.get<std::uint64_t>();
}

}  // namespace

Result<Hello> deserialize_hello(ByteSpan bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Duplicate keys are refused by the reader.
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(hello_error("not one JSON value"));
  const Json& j = *parsed;
  if (!j.is_object()) return std::unexpected(hello_error("expected an object"));

  // All required keys are checked first, so a missing key is reported before a wrong type in
  // another key.
  static constexpr std::array<std::string_view, 8> kRequired = {"app", "v",        "kind", "id",
                                                                 "name", "platform", "port", "ts"};
  for (auto key : kRequired) {
    if (!j.contains(key)) return std::unexpected(hello_error("missing field `" + std::string(key) + "`"));
  }

  Hello h;
  Status st;
  if (st = read_text(j["app"], "app", h.app); !st) return std::unexpected(st.error());
  auto v = read_unsigned(j["v"], "v", std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::unexpected(v.error());
  h.v = static_cast<std::uint32_t>(*v);
  if (st = read_text(j["kind"], "kind", h.kind); !st) return std::unexpected(st.error());
  if (st = read_text(j["id"], "id", h.id); !st) return std::unexpected(st.error());
  if (st = read_text(j["name"], "name", h.name); !st) return std::unexpected(st.error());
  if (st = read_text(j["platform"], "platform", h.platform); !st) return std::unexpected(st.error());
  auto port = read_unsigned(j["port"], "port", std::numeric_limits<std::uint16_t>::max());
  if (!port) return std::unexpected(port.error());
  h.port = static_cast<std::uint16_t>(*port);
  auto ts = read_unsigned(j["ts"], "ts", std::numeric_limits<std::uint64_t>::max());
  if (!ts) return std::unexpected(ts.error());
  h.ts = *ts;
  // An absent group or sig stays an empty string.
  if (auto it = j.find("group"); it != j.end()) {
    if (st = read_text(*it, "group", h.group); !st) return std::unexpected(st.error());
  }
  if (auto it = j.find("sig"); it != j.end()) {
    if (st = read_text(*it, "sig", h.sig); !st) return std::unexpected(st.error());
  }
  return h;
}

void clean_hello_texts(Hello& hello) {
  hello.name = clean_untrusted_text(hello.name, kHelloMaxName);
  hello.platform = clean_untrusted_text(hello.platform, kHelloMaxPlatform);
}

// Subtracting the smaller value avoids wrapping. With now 1000000, a ts of 1900000 is exactly
// 900000 away and fresh; 1900001 is not.
bool hello_is_fresh(std::uint64_t ts, std::uint64_t now_ms) {
  std::uint64_t distance = ts > now_ms ? ts - now_ms : now_ms - ts;
  return distance <= kHelloFreshnessMs;
}

LanHelloCheck check_lan_hello(ByteSpan datagram, const sockaddr_storage& from, const LanHelloContext& ctx) {
  LanHelloCheck out;
  auto hello = deserialize_hello(datagram);
  if (!hello) return out;
  if (ctx.keys == nullptr) return out;
  auto sender = ipv4_of(from);
  if (!sender) return out;
  if (hello->app != kHelloApp) return out;
  // Our own hellos coming back are dropped.
  if (hello->id == ctx.own_id) return out;
  // The limits apply to the bytes as received, before any cleaning.
  if (hello->id.size() > kHelloMaxId || hello->name.size() > kHelloMaxName ||
      hello->platform.size() > kHelloMaxPlatform) {
    return out;
  }
  // From here on the hello is handed on: nothing of its name or platform may
  // reach the history, the settings or the page uncleaned. The signature
  // covers the bytes as sent, so it is checked on those.
  auto handed_on = [&](LanHelloVerdict verdict) -> LanHelloCheck {
    clean_hello_texts(*hello);
    out.verdict = verdict;
    out.sender = sender;
    out.hello = std::move(*hello);
    return out;
  };
  // A different group is reported without checking the signature, which our key could not verify
  // anyway.
  if (hello->group != ctx.keys->group) return handed_on(LanHelloVerdict::KeyMismatch);
  // A bad signature is silent; the text is rebuilt from the uncleaned fields.
  if (!verify_hello_sig(*ctx.keys, hello_sign_text(*hello), hello->sig)) return out;
  // Only hellos signed with our key can reach ClockOff.
  if (!hello_is_fresh(hello->ts, ctx.now_ms)) return handed_on(LanHelloVerdict::ClockOff);

  std::optional<std::uint64_t> last;
  if (ctx.last_accepted_ts) last = ctx.last_accepted_ts(hello->id);
  // With a last of 100: ts 120 may update the address and gives newest 120; ts 100 is equally new
  // and keeps newest 100; ts 90 is neither, and newest stays 100.
  out.may_update_address = !last || hello->ts > *last;
  out.equally_new = last && hello->ts == *last;
  out.newest_ts = last ? std::max(*last, hello->ts) : hello->ts;
  return handed_on(LanHelloVerdict::Accepted);
}

}  // namespace brisvane
