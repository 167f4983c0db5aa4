// The engine as the desktop program, the commands and the engine host see it.
//
// `Engine` is an incomplete type here: its fields are reached only from
// core/engine and core/relay, always through their locks. Everything outside
// core works with these operations and the plain values they take and give.
//
// Threads: every operation may be called from any thread. Operations that
// wait (set_key_blocking, add_address_probe, the sends) block the calling
// thread only; none of them may run on a thread that the event callback is
// waiting for.
//
// Events: the callback given to engine_new is called synchronously on the
// thread that produced the event, with no engine lock held. It may call these
// operations again, and may be entered on several threads at once. Adding a
// history entry from inside the callback re-enters it on the same thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/events.hpp"
#include "history.hpp"
#include "lib/bytes.hpp"
#include "lib/clock.hpp"
#include "lib/io_error.hpp"
#include "net/address.hpp"
#include "settings.hpp"

namespace brisvane {

struct Engine;

// --- Values ---------------------------------------------------------------

// A paired device as the UI and the desktop see it.
struct PeerView {
  std::string id;
  std::string name;
  std::string platform;
  std::string ip;
  bool online = false;

  bool operator==(const PeerView&) const = default;
};

// Nothing, or the text the user sees.
using TextResult = std::expected<void, std::string>;

// Success of a send: `waiting` when the relay holds the content for a device
// that is not online (only the relay route sets it).
struct SendSuccess {
  bool waiting = false;
};
// Success, or the text people see (it names the device).
using SendResult = std::expected<SendSuccess, std::string>;

struct FileSendReport {
  std::optional<std::string> first_error;  // "{shown name}: {error}"
  std::size_t sent_count = 0;
  std::size_t failed_count = 0;

  bool operator==(const FileSendReport&) const = default;
};

// What setting a key hands on to the rest of the program.
struct KeyChangeHooks {
  // Called right after the engine has announced its hello with the new key
  // (set_key_blocking sends it itself).
  std::function<void()> announce_hello;
  // Records the usage event of a feature ("key_saved").
  std::function<void(std::string_view feature)> feature_used;
};

inline constexpr int kProbeAttempts = 6;
inline constexpr std::chrono::milliseconds kProbePause{500};

struct ProbeOptions {
  int attempts = kProbeAttempts;
  std::chrono::milliseconds pause = kProbePause;
};

// The time limits of the direct route. Tests shorten them.
struct SendLimits {
  std::chrono::milliseconds connect{5000};
  // When the device was not heard on the LAN lately and the relay can take
  // over, so that a device that left the network is reached quickly.
  std::chrono::milliseconds connect_with_relay{2000};
  std::chrono::milliseconds read_timeout{60000};  // also bounds the wait for the answer
  std::chrono::milliseconds write_timeout{60000};
  // The pace a receiver must keep while it takes the stream: at least
  // `rate_floor_bytes` in every `rate_window` of waiting on it, so that a
  // peer reading a few bytes a minute cannot hold a send for hours.
  std::chrono::milliseconds rate_window{60000};
  std::uint64_t rate_floor_bytes = 65536;
};

// The time limits and the caps of the receiver. Tests shorten them.
struct ReceiverLimits {
  std::chrono::milliseconds read_timeout{60000};   // each read of the connection
  std::chrono::milliseconds write_timeout{60000};  // the answer byte
  // One deadline for the whole header phase (the 8 opening bytes and the
  // header), so that a client that trickles bytes cannot hold a slot for
  // ever.
  std::chrono::milliseconds header_deadline{60000};
  // The pace of the body: at least `rate_floor_bytes` (or the rest of the
  // body, when less) in every `rate_window` of waiting on the sender.
  std::chrono::milliseconds rate_window{60000};
  std::uint64_t rate_floor_bytes = 65536;
  unsigned max_receives = 32;
  // Receives at once from one source address, so that one host cannot take
  // every place.
  unsigned max_receives_per_source = 8;
  std::chrono::milliseconds accept_retry{200};  // pause after a failed accept
};

inline constexpr std::chrono::seconds kOnlineWindow{30};
inline constexpr std::size_t kMinSyncKeySymbols = 8;

// Texts people see.
inline constexpr std::string_view kShortKeyError = "Use at least 8 letters or digits.";
inline constexpr const char* kNoSyncKey = "No sync key is set";
inline constexpr const char* kClipTooLarge = "The clipboard is larger than 50 MB";
inline constexpr const char* kNoLongerPaired = "That device is no longer paired";

// --- Making and starting the engine -----------------------------------------

// Builds the engine from the files in data_dir. Never fails: a settings file
// that does not parse is copied to settings.json.bad and the defaults are used;
// history and replay store start empty when their files are unusable. The
// settings are saved at every start, except over a file that could not be
// read or whose bad copy could not be made. Derives the keys on this thread.
// `clock` defaults to the system's boot-time clock.
std::shared_ptr<Engine> engine_new(std::filesystem::path data_dir, EngineCallback on_event,
                                   MonoClock clock = {});

// Binds UDP (with broadcast) and TCP on every local IPv4 address at the ports
// chosen from BRISVANE_PORT_BASE (or `ports`), stores the TCP port actually
// bound, the UDP socket and the listener in the engine, and starts the threads
// "udp", "tcp" and "hello". Returns the first error unchanged; after a failed
// bind nothing is stored and no thread runs. Called once.
Status start_engine(const std::shared_ptr<Engine>& engine, std::optional<PortChoice> ports = std::nullopt);

// The TCP port announced in hellos: the one bound by start_engine, 47821
// before.
std::uint16_t engine_tcp_port(const Engine& engine);

// --- State --------------------------------------------------------------------

Settings settings_snapshot(const Engine& engine);
// In the order of Peers. Online: a hello within 30 seconds, else the
// lower-cased id is present on the relay.
std::vector<PeerView> peers_snapshot(const Engine& engine);
std::vector<std::string> online_peer_ids(const Engine& engine);
// The first peer whose Id equals `id` byte for byte.
std::optional<Peer> find_peer(const Engine& engine, std::string_view id);
// Newest first.
std::vector<Entry> history_snapshot(const Engine& engine);
// True while a sync key is set.
bool has_sync_key(const Engine& engine);

// Applies `change` and saves, under the settings lock. The change stays in
// memory when the save fails; the error's text is returned.
TextResult update_settings(Engine& engine, const std::function<void(Settings&)>& change);

// Adds an entry at the front (text and path cleaned to valid UTF-8), keeps the
// newest 200, saves history.json, then reports the entry.
void history_add(Engine& engine, std::string_view kind, std::string_view text,
                 const std::optional<std::filesystem::path>& path = std::nullopt);
void history_add_error(Engine& engine, std::string_view text);
// Empties the list and writes "[]"; no event. The list stays empty in
// memory when the write fails; the write error's text is returned.
TextResult clear_history(Engine& engine);

// Sets the sync key as typed (stored trimmed, not normalised). Fails with
// kShortKeyError below 8 symbols, or with the save error's text; in both
// cases nothing changes. Concurrent calls are serialised, so the stored key
// and the keys in use always come from the same call.
TextResult set_key_blocking(Engine& engine, std::string_view typed,
                            const KeyChangeHooks& hooks = {});

// Removes every peer whose Id equals `id` byte for byte, saves, forgets when
// it was heard, and reports PeersChanged, also when the save failed; the
// save error's text is returned then.
TextResult forget_device(Engine& engine, std::string_view id);

// The relay status line ("" until the relay reports one).
std::string relay_status(const Engine& engine);
// True while a relay session is up.
bool relay_connected(const Engine& engine);

// --- Discovery ----------------------------------------------------------------

// Sends one "hello" to every destination. Nothing without a key or a socket;
// a failed send is skipped.
void announce_hello(Engine& engine);

// Sends a hello to `address` and watches the peer list: true as soon as a
// paired device with that address is online, false after the last attempt,
// without a key or socket, or when the send fails.
bool add_address_probe(Engine& engine, Ipv4 address, const ProbeOptions& options = {});

// --- Sending ------------------------------------------------------------------

// Sends one clip to every paired device among `device_ids` (ids that are not
// paired are skipped), one thread per device, and returns how many
// accepted. Each failure is recorded as "Clipboard to {} failed: {}".
std::expected<std::size_t, std::string> send_clipboard(Engine& engine, std::string_view mime,
                                                       ByteSpan content,
                                                       const std::vector<std::string>& device_ids);

// Sends the given files, and the regular files below the given folders, to
// one device, one after the other, each as its own stream. `within`, when
// not empty, holds one place per path: an absolute path with links resolved
// (where what the caller checked the path against led). The path, each
// folder walked below it and each file at its turn (which can be minutes
// later) is sent only while it really lies within that place when it is
// opened: a file saved again meanwhile goes with its new content, and a link
// swapped in that leads outside is refused. Without it, the files of a
// folder must stay within where that folder led when it was collected, and
// a file given directly is opened as given.
FileSendReport send_files_to_peer(Engine& engine, const std::vector<std::filesystem::path>& paths,
                                  std::string_view device_id,
                                  const std::vector<std::string>& within = {});

}  // namespace brisvane
