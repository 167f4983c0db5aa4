// The engine's state operations that only core uses (the rest are declared
// in engine/api.hpp): when devices were heard, and pairing through the relay.
//
// Locks: each operation takes one engine lock at a time, except the permitted
// nestings settings -> lan_seen, settings -> tcp_port, settings -> keys and
// lan_seen -> relay_present. No engine lock is held while the event callback runs.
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

#include "engine/api.hpp"
#include "history.hpp"
#include "lib/clock.hpp"
#include "lib/io_error.hpp"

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

// True when `last` is present and fewer than 30 whole seconds lie between it
// and `now`.
bool heard_recently(const std::optional<MonoTime>& last, MonoTime now);

inline constexpr std::string_view kSettingsKeptError =
    "settings.json could not be read at start; not overwriting it";

// Every save of the engine's settings goes through here: settings.json in the
// data directory, written atomically. While the file found at start could not
// be read (engine.keep_settings_file) nothing is written and the error is
// kSettingsKeptError; the caller's change stays in memory either way.
Status save_engine_settings(const Engine& engine, const Settings& settings);

// What the person is told when a change of the settings could not be saved
// (the change stays in memory): that the settings were not saved, and where
// they go with `home` shown as "~", in the system's words, without the
// write's inner steps and temporary file.
inline constexpr std::string_view kSettingsNotSaved = "Could not save the settings: ";
std::string settings_not_saved_text(const std::filesystem::path& data_dir, const IoError& error,
                                   const std::filesystem::path& home);

// Failure entries of transfers that came through the relay: the relay
// service chooses what arrives and can make failures at wire speed, so they
// are rationed. Each paired device may add one entry per gap, and devices
// that are not paired share one allowance; failures held back are counted
// on the sender's next entry ("... (12 more)"). At most kFamilyKept entries
// of the family stay in the history: a new one then replaces the oldest of
// them instead of pushing out the user's other entries.
struct SenderFailures {
  MonoTime since;               // when the sender's last entry was added
  std::uint64_t held_back = 0;  // failures since then without an entry
};
inline constexpr auto kSenderFailureGap = std::chrono::minutes(1);
inline constexpr std::size_t kSenderFailuresKept = 20;

// Adds the "error" entry `text` for a failed transfer from device `sender`
// when its allowance has one; `family` tells the entries of this kind.
void history_add_sender_failure(Engine& engine, std::string_view sender, std::string_view text,
                                const std::function<bool(const Entry&)>& family);

// relay-hellos.json catches up with the relay hello store. Call it with no
// engine lock held: the store's lock is held only to take a snapshot, and
// the file is written after it is released, so that discovery (which takes
// lan_seen for every LAN hello) and the relay never wait on the disk.
// Nothing is written while the file holds every change. `Paced` writes at
// most once per kHelloStoreWriteGap and never waits for another write under
// way; `Now` writes at once, after that one. A change held back, or
// lost with a failed write, goes out with the next write, which always
// carries the whole store. Gives when a paced call is due next (nothing
// when the file is up to date).
enum class HelloSave { Paced, Now };
std::optional<MonoTime> save_relay_hellos(Engine& engine, HelloSave when);

// Records the sender of an accepted relay hello as a paired device: a known
// id gets the new name and platform (address and port kept), a new one is
// appended with no address and port 0. Saves in both cases. The name and the
// platform come from another device and are cleaned first.
Status upsert_peer(Engine& engine, std::string_view id, std::string_view name,
                   std::string_view platform);

}  // namespace brisvane
