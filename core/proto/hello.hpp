// The signed record with which devices announce themselves, and the checks
// that decide whether one received on the local network is taken.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/netutil.hpp"
#include "lib/bytes.hpp"
#include "lib/io_error.hpp"
#include "lib/keys.hpp"

namespace brisvane {

inline constexpr std::string_view kHelloApp = "brisvane";
inline constexpr std::uint32_t kHelloVersion = 1;
inline constexpr std::string_view kHelloKindHello = "hello";
inline constexpr std::string_view kHelloKindReply = "reply";
inline constexpr std::string_view kHelloPlatform = "linux";
// Put in front of every signed hello text so that a hello signature can never
// be mistaken for the signature of any other text signed with the same key.
// Every device must use the same value.
inline constexpr std::string_view kHelloSignPrefix = "BVHL1|";

inline constexpr std::size_t kHelloMaxId = 64;
inline constexpr std::size_t kHelloMaxName = 256;
inline constexpr std::size_t kHelloMaxPlatform = 32;

// A hello is taken only when its time stamp is this close to our own clock,
// in either direction: a captured hello can be replayed for no longer.
inline constexpr std::uint64_t kHelloFreshnessMs = 15 * 60 * 1000;

struct Hello {
  std::string app;
  std::uint32_t v = 0;
  std::string kind;
  std::string id;
  std::string name;
  std::string platform;
  std::uint16_t port = 0;
  std::uint64_t ts = 0;
  std::string group;
  std::string sig;

  bool operator==(const Hello&) const = default;
};

// A signed hello of this device, built at `ts` (milliseconds since the epoch).
Hello hello_new(const Keys& keys, std::string_view kind, std::string_view id, std::string_view name,
                std::uint16_t port, std::uint64_t ts);

// Appends the wire form: compact JSON with the ten keys in their fixed order.
Status serialize_hello(const Hello& hello, std::string& out);
// Reads one hello; keys in any order, unknown keys skipped, `group` and `sig`
// may be absent (empty). Missing required keys, duplicate keys, wrong types and
// out-of-range numbers are errors.
Result<Hello> deserialize_hello(ByteSpan bytes);

// The text a hello's signature covers, built from the received fields.
std::string hello_sign_text(const Hello& hello);
// True when `sig` is the hex (either case) of the 32-byte HMAC of `text`.
bool verify_hello_sig(const Keys& keys, std::string_view text, std::string_view sig);

// --- Acceptance of a hello that came in as a datagram ---------------------

enum class LanHelloVerdict {
  Accepted,     // handle it: pair, refresh, maybe answer
  KeyMismatch,  // another sync key: give the one-time notice, nothing else
  ClockOff,     // signed with our key, but its time stamp lies outside the
                // freshness window: give the one-time notice, nothing else
  Ignored,      // drop silently
};

struct LanHelloCheck {
  LanHelloVerdict verdict = LanHelloVerdict::Ignored;
  // Filled for Accepted, KeyMismatch and ClockOff. Its `name` and `platform`
  // came from the network and are already cleaned (valid UTF-8, no control
  // or bidirectional formatting characters, within the size limits).
  std::optional<Hello> hello;
  std::optional<Ipv4> sender;
  // Accepted only: the hello is newer than every hello accepted from that
  // device before, so it may replace the device's stored address. An older or
  // equally old one (a replay) still counts as a sign of life.
  bool may_update_address = false;
  // Accepted only: the hello carries the same time stamp as the newest one
  // accepted from that device before (the other copy of one hello sent to
  // several addresses of this device).
  bool equally_new = false;
  // Accepted only: what the caller keeps as that device's newest accepted
  // time stamp from now on (the larger of the previous one and this one).
  std::uint64_t newest_ts = 0;
};

struct LanHelloContext {
  const Keys* keys = nullptr;  // none: no sync key set
  std::string_view own_id;
  std::uint64_t now_ms = 0;  // receiver's wall clock
  // The time stamp of the newest hello accepted before from the device with
  // this id, if any. Asked only for a hello that passed every other check.
  std::function<std::optional<std::uint64_t>(std::string_view id)> last_accepted_ts;
};

// Runs every check on one received datagram, in order: it reads as a hello; a
// key is set; the sender is IPv4; the app tag; not our own id; field sizes;
// same key group (else KeyMismatch); the signature; the time stamp within the
// freshness window of our clock (else ClockOff). Every other failure is
// silent (Ignored).
LanHelloCheck check_lan_hello(ByteSpan datagram, const sockaddr_storage& from, const LanHelloContext& ctx);

// Name and platform made fit to keep and show (valid UTF-8, no control or
// bidirectional characters, within their limits); done to every hello from
// another device once its signature was checked on the bytes as sent.
void clean_hello_texts(Hello& hello);

// True when `ts` lies at most kHelloFreshnessMs away from `now_ms`.
bool hello_is_fresh(std::uint64_t ts, std::uint64_t now_ms);

}  // namespace brisvane
