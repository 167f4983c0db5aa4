/*
 * Keeps the engine's shared state in step with its file and its listeners. It builds peer views
 * from the saved settings plus the LAN and relay sightings, saves settings changes with texts for
 * people, and keeps the history newest first, capped and written after each change. It also
 * rations failure entries per sender, swaps the sync key and writes the relay hello store outside
 * its lock. Each part takes the engine's locked members in turn, and events are emitted only after
 * those locks are released.
 */
#include "engine/state.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "engine/discovery.hpp"
#include "engine/engine.hpp"
#include "engine/events.hpp"
#include "lib/keys.hpp"
#include "lib/text.hpp"
#include "paths.hpp"
#include "platform/folders.hpp"
#include "proto/hello.hpp"

namespace brisvane {

// duration_cast truncates to whole seconds, so an age of 29.9 s counts as 29 and is recent, while
// 30.2 s counts as 30 and is not.
bool heard_recently(const std::optional<MonoTime>& last, MonoTime now) {
  if (!last) return false;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *last);
  return age < kOnlineWindow;
}

Settings settings_snapshot(const Engine& engine) { return engine.settings.snapshot(); }

std::vector<PeerView> peers_snapshot(const Engine& engine) {
  // The settings lock lasts only for this statement, so the peers are copied out and settings is
  // free again before lan_seen and relay_present are taken.
  std::vector<Peer> peers = engine.settings.lock()->peers;
  const MonoTime now = engine.now();
  std::vector<PeerView> out;
  out.reserve(peers.size());
  auto seen = engine.lan_seen.lock();
  auto present = engine.relay_present.lock();
  // Each peer is moved from the local copy into its view, so the copy is not used afterwards.
  for (Peer& p : peers) {
    bool online = false;
    // A recent LAN hello decides first; otherwise the relay presence set is asked, by the id in
    // lower case.
    if (auto it = seen->find(p.id); it != seen->end() && heard_recently(it->second.last_hello, now))
      online = true;
    else
      online = present->contains(ascii_lower(p.id));
    out.push_back({std::move(p.id), std::move(p.name), std::move(p.platform), std::move(p.ip), online});
  }
  return out;
}

std::vector<std::string> online_peer_ids(const Engine& engine) {
  std::vector<std::string> ids;
  for (PeerView& v : peers_snapshot(engine))
    if (v.online) ids.push_back(std::move(v.id));
  return ids;
}

// Ids are compared exactly, with case; the peer is returned as a copy taken under the settings
// lock.
std::optional<Peer> find_peer(const Engine& engine, std::string_view id) {
  auto settings = engine.settings.lock();
  for (const Peer& p : settings->peers)
    if (p.id == id) return p;
  return std::nullopt;
}

std::vector<Entry> history_snapshot(const Engine& engine) {
  auto list = engine.history_entries.lock();
  return {list->begin(), list->end()};
}

Status save_engine_settings(const Engine& engine, const Settings& settings) {
  if (engine.keep_settings_file) return fail(IoKind::Other, std::string(kSettingsKeptError));
  return save_settings(settings, engine.data_dir);
}

std::string settings_not_saved_text(const std::filesystem::path& data_dir, const IoError& error,
                                   const std::filesystem::path& home) {
  // The kept-file error already explains itself and names no path, so it only gets the prefix:
  // "Could not save the settings: settings.json could not be read at start; not overwriting it".
  if (error.text == kSettingsKeptError) return std::string(kSettingsNotSaved) + error.text;
  return std::string(kSettingsNotSaved) + "they could not be written to " + shown_from_home(data_dir, home) +
         " (" + system_words(error) + ").";
}

namespace {

std::string not_saved(const Engine& engine, const IoError& error) {
  return settings_not_saved_text(engine.data_dir, error, home_dir());
}

}  // namespace

// The change and its save happen under one settings lock, so no other change can slip between
// them. The message is built after the lock is released, and a failed save leaves the change in
// memory.
TextResult update_settings(Engine& engine, const std::function<void(Settings&)>& change) {
  Status saved;
  {
    auto settings = engine.settings.lock();
    change(*settings);
    saved = save_engine_settings(engine, *settings);
  }
  if (!saved) return std::unexpected(not_saved(engine, saved.error()));
  return {};
}

Status upsert_peer(Engine& engine, std::string_view id, std::string_view name,
                   std::string_view platform) {
  // Cleaning happens before the lock, so the lock is held only for the search and the save.
  std::string clean_name = clean_untrusted_text(name, kHelloMaxName);
  std::string clean_platform = clean_untrusted_text(platform, kHelloMaxPlatform);
  auto settings = engine.settings.lock();
  auto it = std::find_if(settings->peers.begin(), settings->peers.end(),
                         [&](const Peer& p) { return p.id == id; });
  if (it != settings->peers.end()) {
    it->name = std::move(clean_name);
    it->platform = std::move(clean_platform);
  } else {
    // A new peer has no address and port 0 until something else records them.
    settings->peers.push_back(
        Peer{std::string(id), std::move(clean_name), std::move(clean_platform), "", 0});
  }
  return save_engine_settings(engine, *settings);
}

// The newest entry goes to the front and the oldest fall off the back past kHistoryCap. A failed
// file write is ignored, so the entry is still kept in memory and announced.
void history_add(Engine& engine, std::string_view kind, std::string_view text,
                 const std::optional<std::filesystem::path>& path) {
  // Cleaned here so that no entry can ever carry text the file cannot hold.
  Entry entry{now_ms(), clean_utf8(kind), clean_utf8(text), std::nullopt};
  if (path) entry.path = clean_utf8(path->native());
  {
    auto list = engine.history_entries.lock();
    list->push_front(entry);
    while (list->size() > kHistoryCap) list->pop_back();
    (void)write_file_atomic(engine.data_dir / kHistoryFile, serialize_history(*list));
  }
  emit_event(engine, events::History{std::move(entry)});
}

void history_add_sender_failure(Engine& engine, std::string_view sender, std::string_view text,
                                const std::function<bool(const Entry&)>& family) {
  // An unknown sender leaves the key empty, so all unpaired senders share one allowance; paired
  // ones are keyed by their id in lower case.
  std::string key;
  {
    auto settings = engine.settings.lock();
    if (std::any_of(settings->peers.begin(), settings->peers.end(),
                    [&](const Peer& p) { return ascii_equal_nocase(p.id, sender); }))
      key = ascii_lower(sender);
  }
  const MonoTime now = engine.now();
  std::uint64_t held_back = 0;
  {
    auto log = engine.sender_failures.lock();
    auto it = log->find(key);
    // Example with the one-minute gap: an entry at 0 s and failures at 10 s and 40 s are held back
    // (held_back 2). A failure at 70 s adds an entry ending " (2 more)" and resets the count.
    if (it != log->end() && now - it->second.since < kSenderFailureGap) {
      ++it->second.held_back;
      return;
    }
    if (it != log->end()) held_back = it->second.held_back;
    (*log)[key] = SenderFailures{now, 0};
  }
  std::string line(text);
  if (held_back > 0) line += " (" + std::to_string(held_back) + " more)";

  Entry entry{now_ms(), "error", clean_utf8(line), std::nullopt};
  {
    auto list = engine.history_entries.lock();
    // The list is newest first, so the last match found is the family's oldest entry. At 20 kept
    // it is erased before the new one is pushed, so the family never grows past 20.
    std::size_t kept = 0;
    auto oldest = list->end();
    for (auto e = list->begin(); e != list->end(); ++e)
      if (family(*e)) {
        ++kept;
        oldest = e;
      }
    if (kept >= kSenderFailuresKept) list->erase(oldest);
    list->push_front(entry);
    while (list->size() > kHistoryCap) list->pop_back();
    (void)write_file_atomic(engine.data_dir / kHistoryFile, serialize_history(*list));
  }
  emit_event(engine, events::History{std::move(entry)});
}

void history_add_error(Engine& engine, std::string_view text) {
  history_add(engine, "error", text, std::nullopt);
}

TextResult clear_history(Engine& engine) {
  auto list = engine.history_entries.lock();
  // Memory is cleared even when writing "[]" fails; only the write's text is returned.
  list->clear();
  if (Status written = write_file_atomic(engine.data_dir / kHistoryFile, std::string_view("[]")); !written)
    return std::unexpected(written.error().text);
  return {};
}

TextResult set_key_blocking(Engine& engine, std::string_view typed, const KeyChangeHooks& hooks) {
  // The length is checked on the normalized key, but the trimmed typed text is what gets saved.
  if (normalize_sync_key(typed).size() < kMinSyncKeySymbols)
    return std::unexpected(std::string(kShortKeyError));
  // The slow step, with no engine lock held.
  auto keys = std::make_shared<const Keys>(derive_keys(typed));
  {
    // key_change serializes key changes, so each save and its keys swap happen together.
    std::lock_guard serial(engine.key_change);
    {
      auto settings = engine.settings.lock();
      std::string previous = std::move(settings->sync_key);
      settings->sync_key = std::string(trim_white_space(typed));
      if (auto saved = save_engine_settings(engine, *settings); !saved) {
        // Memory, file and keys in use must agree: keep the old key.
        settings->sync_key = std::move(previous);
        return std::unexpected(not_saved(engine, saved.error()));
      }
      // Swapped while the settings are still locked: discovery checks the
      // keys again under this lock before it records a hello, so a hello
      // verified with the old keys can never be recorded after the change.
      *engine.keys.write() = std::move(keys);
    }
    // Sightings and notes made under the old keys are dropped, so a device counts as online again
    // only after a hello checked with the new keys.
    engine.key_mismatch_noted.lock()->clear();
    engine.clock_off_noted.lock()->clear();
    engine.lan_seen.lock()->clear();
    engine.relay_present.lock()->clear();
  }
  // Devices with the same key answer at once instead of at their next beat.
  announce_hello(engine);
  if (hooks.announce_hello) hooks.announce_hello();
  // The key is saved and in use: a handler that fails on the news is logged,
  // and the change is still answered as made.
  emit_event_logged(engine, events::PeersChanged{});
  if (hooks.feature_used) hooks.feature_used("key_saved");
  return {};
}

std::optional<MonoTime> save_relay_hellos(Engine& engine, HelloSave when) {
  // The order mutex is copied out as a shared_ptr so that it can be held while the store's own
  // lock is not.
  std::shared_ptr<std::mutex> order = engine.relay_hellos.lock()->write_order;
  std::unique_lock in_order(*order, std::defer_lock);
  if (when == HelloSave::Now) {
    in_order.lock();
  } else if (!in_order.try_lock()) {
    // Another write is under way (a forget's): the relay thread does not
    // wait for that disk; what it misses goes out with a later call.
    return engine.now() + kHelloStoreWriteGap;
  }
  std::string text;
  std::filesystem::path path;
  HelloStoreWriter writer;
  std::uint64_t snapshot = 0;
  {
    auto store = engine.relay_hellos.lock();
    // A file that already holds every change is not written again.
    if (store->written == store->changes) return std::nullopt;
    const MonoTime now = engine.now();
    if (when == HelloSave::Paced && store->last_write && now - *store->last_write < kHelloStoreWriteGap)
      return *store->last_write + kHelloStoreWriteGap;
    store->last_write = now;
    snapshot = store->changes;
    text = serialize_hello_store(*store);
    path = store->path;
    writer = store->write;
  }
  const Status written = hello_store_write_file(path, writer, text);
  auto store = engine.relay_hellos.lock();
  // A failed write leaves written behind, so a later call writes the whole store again. Changes
  // made during the write also keep it below changes, and a due time is returned.
  if (written) store->written = std::max(store->written, snapshot);
  if (store->written == store->changes) return std::nullopt;
  return *store->last_write + kHelloStoreWriteGap;
}

TextResult forget_device(Engine& engine, std::string_view id) {
  Status saved;
  {
    auto settings = engine.settings.lock();
    // Matching is exact, like find_peer; the peer list is saved before the hello store is touched.
    std::erase_if(settings->peers, [&](const Peer& p) { return p.id == id; });
    saved = save_engine_settings(engine, *settings);
  }
  {
    // The newest hello taken from the device outlives it, also across a
    // restart: the relay service keeps what it carried and may play it back
    // to pair the device again.
    auto lan = engine.lan_seen.lock();
    if (auto it = lan->find(std::string(id)); it != lan->end()) {
      // The newest time stamp is noted in the relay hello store before the sighting is erased, so
      // it survives the forget.
      if (it->second.newest_ts) hello_store_note(*engine.relay_hellos.lock(), id, *it->second.newest_ts, std::nullopt);
      lan->erase(it);
    }
  }
  (void)save_relay_hellos(engine, HelloSave::Now);
  // The change is announced even when the settings save failed; that failure is returned
  // afterwards.
  emit_event_logged(engine, events::PeersChanged{});
  if (!saved) return std::unexpected(not_saved(engine, saved.error()));
  return {};
}

}  // namespace brisvane
