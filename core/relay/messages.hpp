// What the message loop does with each message of the relay service: the
// presence messages, stored-blob notices and delivery errors (text), and the
// sealed frames of other devices (binary): transfers, acknowledgements and
// hellos. Also the hellos this device sends through the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "lib/json.hpp"
#include "lib/keys.hpp"
#include "proto/hello.hpp"
#include "relay/client.hpp"
#include "relay/seal.hpp"

namespace brisvane {

// The most device ids the presence set holds.
inline constexpr std::size_t kRelayPresentCap = 256;
// PeersChanged at most once per this gap, this device's hello to the whole
// group at most once per the other: presence news from the service (or a
// flood of it) is merged, never dropped, and goes out once the gap is over.
inline constexpr auto kPeersChangedGap = std::chrono::milliseconds(100);
inline constexpr auto kGroupHelloGap = std::chrono::seconds(1);

// Sends the group hello and emits PeersChanged when they are waiting and
// due; gives when the next waiting one falls due, or nothing when none waits.
// Only the thread "relay" calls it.
std::optional<MonoTime> flush_presence(Engine& engine, RelayClient& client, const Keys& keys);

// The elements of `peers` that are device ids, lowercased; empty for a value
// that is not an array.
std::set<std::string> relay_peer_ids(const Json& peers);
// The value lowercased when it is a device id text.
std::optional<std::string> json_uuid_field(const Json& value);
// 1 to 128 of A-Z, a-z, 0-9, "-" and "_".
bool is_blob_id(std::string_view id);
// True when there is no stored peer, or its name or platform differs.
bool peer_info_differs(const std::optional<Peer>& stored, const Hello& hello);

// Builds, seals and queues this device's hello of `kind` for `recipient`;
// dropped when no session is up.
void relay_send_hello(Engine& engine, RelayClient& client, const Keys& keys, std::string_view kind,
                      const DeviceIdBytes& recipient);

struct RelayHelloOutcome {
  bool accepted = false;  // passed every check; the device is present
  bool paired = false;    // it was not paired before
  bool updated = false;   // pairing, name or platform stored
  bool replied = false;
};

// The checks of a hello that came through the relay from `sender`, then
// presence, pairing and the answer. Name and platform are cleaned as on the
// LAN before anything compares, stores or shows them. A hello more than 15 minutes from our
// clock is refused; one no newer than the newest taken from that device (on
// the LAN or here) only marks it present: it cannot pair, rename or draw a
// reply.
RelayHelloOutcome relay_handle_hello(Engine& engine, RelayClient& client, const Keys& keys, const Hello& hello,
                                     const DeviceIdBytes& sender, std::uint64_t now_ms);

// One text message of the service.
void handle_relay_text(Engine& engine, RelayClient& client, const Keys& keys, std::string_view text);
// One binary message of the service (a frame from another device).
void handle_relay_binary(Engine& engine, RelayClient& client, const Keys& keys, ByteSpan frame,
                         std::uint64_t now_ms);

}  // namespace brisvane
