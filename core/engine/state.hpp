// The engine's state operations: copies of the settings and the peer list,
// lookups, the history, and the operations that change engine state as a
// whole (set the sync key, forget a device).
//
// Locks: each operation takes one engine lock at a time, except the permitted
// nestings settings -> lan_seen, settings -> tcp_port and lan_seen ->
// relay_present. No engine lock is held while the event callback runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history.hpp"
#include "lib/clock.hpp"
#include "lib/io_error.hpp"
#include "settings.hpp"

namespace brisvane {

struct Engine;

// When a device that sent accepted LAN hellos was last heard.
struct LanSeen {
  std::optional<MonoTime> last_hello;      // last accepted signed hello
  std::optional<MonoTime> last_lan_hello;  // the same, from outside 100.64.0.0/10
  // The newest time stamp (ms since the epoch) of the hellos accepted from
  // that device: only a newer one may move its stored address.
  std::optional<std::uint64_t> newest_ts = std::nullopt;
};

// A paired device as the UI and the desktop see it.
struct PeerView {
  std::string id;
  std::string name;
  std::string platform;
  std::string ip;
  bool online = false;

  bool operator==(const PeerView&) const = default;
};

inline constexpr std::chrono::seconds kOnlineWindow{30};
inline constexpr std::size_t kMinSyncKeySymbols = 8;
inline constexpr std::string_view kShortKeyError = "Use at least 8 letters or digits.";

// Nothing, or the text the user sees.
using TextResult = std::expected<void, std::string>;

// True when `last` is present and fewer than 30 whole seconds lie between it
// and `now`.
bool heard_recently(const std::optional<MonoTime>& last, MonoTime now);

Settings settings_snapshot(const Engine& engine);
// In the order of Peers. Online: a hello within 30 seconds, else the
// lower-cased id is present on the relay.
std::vector<PeerView> peers_snapshot(const Engine& engine);
std::vector<std::string> online_peer_ids(const Engine& engine);
// The first peer whose Id equals `id` byte for byte.
std::optional<Peer> find_peer(const Engine& engine, std::string_view id);
// Newest first.
std::vector<Entry> history_snapshot(const Engine& engine);

// Applies `change` and saves, under the settings lock. The change stays in
// memory when the save fails; the error's text is returned.
TextResult update_settings(Engine& engine, const std::function<void(Settings&)>& change);

// Records the sender of an accepted relay hello as a paired device: a known
// id gets the new name and platform (address and port kept), a new one is
// appended with no address and port 0. Saves in both cases.
Status upsert_peer(Engine& engine, std::string_view id, std::string_view name,
                   std::string_view platform);

// Adds an entry at the front (text and path cleaned to valid UTF-8), keeps the
// newest 200, saves history.json, then reports the entry.
void history_add(Engine& engine, std::string_view kind, std::string_view text,
                 const std::optional<std::filesystem::path>& path = std::nullopt);
void history_add_error(Engine& engine, std::string_view text);
// Empties the list and writes "[]"; no event.
void clear_history(Engine& engine);

// What setting a key hands on to the rest of the program.
struct KeyChangeHooks {
  // Called right after the engine has announced its hello with the new key
  // (set_key_blocking sends it itself).
  std::function<void()> announce_hello;
  // Records the usage event of a feature ("key_saved").
  std::function<void(std::string_view feature)> feature_used;
};

// Sets the sync key as typed (stored trimmed, not normalised). Fails with
// kShortKeyError below 8 symbols, or with the save error's text; in both
// cases nothing changes. Concurrent calls are serialised, so the stored key
// and the keys in use always come from the same call.
TextResult set_key_blocking(Engine& engine, std::string_view typed,
                            const KeyChangeHooks& hooks = {});

// Removes every peer whose Id equals `id` byte for byte, saves, forgets when
// it was heard, and reports PeersChanged.
void forget_device(Engine& engine, std::string_view id);

}  // namespace brisvane
