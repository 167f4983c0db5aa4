// The engine: the one object that holds the synchronisation state of the
// process. Built once with engine_new, shared by reference counting with the
// desktop and every engine and relay thread, never torn down.
//
// Every mutable field has its own lock. When two are held together the order
// is: settings before lan_seen, before tcp_port and before keys; lan_seen
// before relay_present and before relay_hellos. No lock is held while on_event runs.
//
// Only core and its own tests see the fields; everything else goes through
// engine/api.hpp.
#pragma once

#ifndef BRISVANE_CORE_INTERNAL
#error "engine/engine.hpp is internal to core: include engine/api.hpp instead"
#endif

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

#include "engine/api.hpp"
#include "engine/events.hpp"
#include "engine/hello_store.hpp"
#include "engine/relay_route.hpp"
#include "net/netutil.hpp"
#include "engine/replay.hpp"
#include "engine/state.hpp"
#include "history.hpp"
#include "lib/clock.hpp"
#include "lib/keys.hpp"
#include "lib/locked.hpp"
#include "lib/unique_fd.hpp"
#include "settings.hpp"

namespace brisvane {

// The relay service's base address.
extern const std::string_view kRelayBaseUrl;

struct Engine {
  std::filesystem::path data_dir;
  EngineCallback on_event;
  MonoClock clock = system_mono_clock();  // monotonic time for every "last heard" age
  // Set at construction when settings.json existed but could not be read, or
  // did not parse and could not be copied aside: the file is then the only
  // copy of the user's key, id and devices, and no save may replace it for
  // the rest of the run (save_engine_settings refuses).
  bool keep_settings_file = false;

  Locked<Settings> settings;
  RwLocked<std::shared_ptr<const Keys>> keys;  // null while no sync key is set
  Locked<std::unordered_map<std::string, LanSeen>> lan_seen;
  Locked<HistoryList> history_entries;  // newest first
  Locked<std::unordered_set<std::string>> key_mismatch_noted;
  // Devices reported as signing with our key but with a clock too far off to
  // be taken; the same cap as key_mismatch_noted and cleared with it.
  Locked<std::unordered_set<std::string>> clock_off_noted;
  Locked<std::optional<UniqueFd>> udp_socket;
  std::atomic<unsigned> active_receives{0};
  // Receives running per source address (the text of peer_address_text);
  // an address is removed when its count drops to zero.
  Locked<std::unordered_map<std::string, unsigned>> receives_by_source;
  // The announced sizes of the file receives in flight, taken from the free
  // space of the download folder until each receive ends.
  Locked<std::uint64_t> reserved_download_bytes{0};
  Locked<std::string> relay_url;
  Locked<std::string> relay_status_text;
  // The relay client's side of the send path; null until the relay installs
  // itself. Its own session, link and pending acknowledgements live there.
  Locked<std::shared_ptr<RelayRoute>> relay_route;
  Locked<std::unordered_set<std::string>> relay_present;  // lower-case device ids
  // The newest relay hello accepted from each device, forgotten ones
  // included; taken after lan_seen when both are held.
  Locked<HelloStore> relay_hellos;
  // Failure entries rationed per sender ("" for devices not paired).
  Locked<std::unordered_map<std::string, SenderFailures>> sender_failures;
  Locked<ReplayState> replay;
  Locked<std::uint16_t> tcp_port{kDefaultTcpPort};
  // Held while a received file is put in place.
  std::mutex receive_file_lock;
  // Held by set_key_blocking from the save to the swap of the keys, so two
  // key changes never interleave. Taken before any other engine lock.
  std::mutex key_change;

  MonoTime now() const { return clock(); }
};

// The current keys, or null while no sync key is set. Hold the handle for a
// whole operation: a key change meanwhile does not affect it.
std::shared_ptr<const Keys> engine_keys(const Engine& engine);

}  // namespace brisvane
