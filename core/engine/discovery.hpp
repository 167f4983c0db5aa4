// Finding the devices that share our sync key on the local network: sending
// this device's signed hellos, handling the hellos of others (pairing,
// refreshing, answering, noting devices with another key) and probing a
// typed address.
//
// Every hello, reply and probe goes to UDP port 47820, whatever port the
// local socket is bound to.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/api.hpp"
#include "engine/engine.hpp"
#include "lib/bytes.hpp"
#include "lib/keys.hpp"
#include "lib/unique_fd.hpp"
#include "net/netutil.hpp"
#include "proto/hello.hpp"

namespace brisvane {

inline constexpr std::size_t kDiscoveryBufferSize = 4096;
inline constexpr std::chrono::milliseconds kDiscoveryErrorPause{200};
// A "hello" is answered only when the device's previous one is this old.
inline constexpr std::chrono::seconds kReplyAge{10};
// A hello from a Tailscale address does not replace a LAN address heard
// within this time.
inline constexpr std::chrono::seconds kLanAddressHold{20};
// Devices reported as using another key, and devices reported as having a
// clock too far off, at most (each), until the key is set again.
inline constexpr std::size_t kKeyMismatchNoticeLimit = 32;


// The wire form of this device's hello of `kind`, signed with `keys`, built
// now; empty if it could not be written.
std::string build_hello(Engine& engine, const Keys& keys, std::string_view kind);

// Where an announcement goes: the limited broadcast, the directed broadcast of
// every usable interface address, every paired device's address and `extra`;
// sorted, without duplicates.
std::vector<Ipv4> announce_destinations(Engine& engine, std::span<const Ipv4> extra);

// Sends one "hello" to every destination plus `extra`. Nothing without a key
// or a socket; a failed send is skipped.
void announce_hello_to(Engine& engine, std::span<const Ipv4> extra);


// What handling one datagram did.
struct DiscoveryOutcome {
  LanHelloVerdict verdict = LanHelloVerdict::Ignored;
  bool noted_mismatch = false;  // a "Found ... different sync key." entry was added
  bool noted_clock_off = false;  // a "Found ... its clock is off ..." entry was added
  // Accepted, but the sync key was replaced after the hello was verified: it
  // was dropped without touching anything.
  bool keys_replaced = false;
  bool paired = false;          // a device was added to Peers
  bool saved = false;           // the peer changed and the settings were written
  bool replied = false;         // a "reply" was due (sent when there is a socket)
  bool peers_changed = false;   // PeersChanged was passed on
};

// Points inside the handling of one datagram where a test may step in.
struct DiscoveryHooks {
  // Called once an accepted hello's signature was verified, before any lock
  // is taken to record it.
  std::function<void()> after_verify;
};

// The body of the receive loop for one datagram from `from`: the checks of a
// LAN hello, then pairing, refreshing and answering. Times come from the
// engine's clock, the freshness window from the wall clock. Devices with
// another key, and devices signing with ours whose clock is too far off, are
// each noted once in the history (at most kKeyMismatchNoticeLimit of each
// until the key is set again).
DiscoveryOutcome handle_discovery_datagram(Engine& engine, ByteSpan datagram,
                                           const sockaddr_storage& from,
                                           const DiscoveryHooks& hooks = {});

// Receives one datagram on `socket` into `buffer` and handles it; the receive
// error when there was one (a datagram longer than the buffer is one). A
// failure while the datagram is handled (a handler of the program that
// throws) is logged and goes no further.
Status discovery_receive_once(Engine& engine, int socket, MutableByteSpan buffer);

// The thread "udp": receives and handles datagrams for ever, pausing 200 ms
// after a receive error.
[[noreturn]] void discovery_receive_loop(std::shared_ptr<Engine> engine, UniqueFd socket);
void discovery_thread_main(std::shared_ptr<Engine> engine, UniqueFd socket);


}  // namespace brisvane
