// The engine: the one object that holds the synchronisation state of the
// process. Built once with engine_new, shared by reference counting with the
// desktop and every engine and relay thread, never torn down.
//
// Every mutable field has its own lock. When two are held together the order
// is: settings before lan_seen and before tcp_port; lan_seen before
// relay_present. No lock is held while on_event runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/events.hpp"
#include "engine/netutil.hpp"
#include "engine/replay.hpp"
#include "engine/state.hpp"
#include "history.hpp"
#include "lib/clock.hpp"
#include "lib/keys.hpp"
#include "lib/locked.hpp"
#include "lib/unique_fd.hpp"
#include "settings.hpp"

namespace brisvane {

// A live relay session. The relay session fills this in.
struct RelayLink {};

// A relay send waiting for its acknowledgement. The relay sending path fills
// this in.
struct PendingAck {};

// The relay service's base address.
extern const std::string_view kRelayBaseUrl;

struct Engine {
  std::filesystem::path data_dir;
  EngineCallback on_event;
  MonoClock clock = system_mono_clock();  // monotonic time for every "last heard" age

  Locked<Settings> settings;
  RwLocked<std::shared_ptr<const Keys>> keys;  // null while no sync key is set
  Locked<std::unordered_map<std::string, LanSeen>> lan_seen;
  Locked<HistoryList> history_entries;  // newest first
  Locked<std::unordered_set<std::string>> key_mismatch_noted;
  Locked<std::optional<UniqueFd>> udp_socket;
  std::atomic<unsigned> active_receives{0};
  Locked<std::string> relay_url;
  Locked<std::string> relay_status_text;
  Locked<std::optional<RelayLink>> relay_link;
  Locked<std::unordered_set<std::string>> relay_present;  // lower-case device ids
  Locked<std::unordered_map<std::string, PendingAck>> pending_acks;  // by IV text
  Locked<ReplayState> replay;
  Locked<std::uint16_t> tcp_port{kDefaultTcpPort};
  // Held while a received file is put in place.
  std::mutex receive_file_lock;
  // Held by set_key_blocking from the save to the swap of the keys, so two
  // key changes never interleave. Taken before any other engine lock.
  std::mutex key_change;

  MonoTime now() const { return clock(); }
};

// Builds the engine from the files in data_dir. Never fails: a settings file
// that does not parse is copied to settings.json.bad and the defaults are used;
// history and replay store start empty when their files are unusable. The
// settings are saved at every start, except over a file that could not be
// read or whose bad copy could not be made. Derives the keys on this thread.
// `clock` defaults to the system's steady clock.
std::shared_ptr<Engine> engine_new(std::filesystem::path data_dir, EngineCallback on_event,
                                   MonoClock clock = {});

// The current keys, or null while no sync key is set. Hold the handle for a
// whole operation: a key change meanwhile does not affect it.
std::shared_ptr<const Keys> engine_keys(const Engine& engine);

}  // namespace brisvane
