/*
 * Builds the one engine from the files in the data directory and reads its key handle and TCP
 * port. engine_new loads the settings, saves them back and derives the keys before filling each
 * locked field.
 */
#include "engine/engine.hpp"

#include "paths.hpp"

namespace brisvane {

// Fixed at build time (CMake setting BRISVANE_RELAY_URL).
const std::string_view kRelayBaseUrl = BRISVANE_RELAY_URL;

std::shared_ptr<Engine> engine_new(std::filesystem::path data_dir, EngineCallback on_event,
                                   MonoClock clock) {
  auto engine = std::make_shared<Engine>();
  engine->data_dir = std::move(data_dir);
  engine->on_event = std::move(on_event);
  engine->clock = clock ? std::move(clock) : system_mono_clock();
  const auto& dir = engine->data_dir;

  LoadedSettings loaded = load_settings(dir);
  // Set before the save just below, so that save_engine_settings can refuse to replace an
  // unreadable settings file.
  engine->keep_settings_file = !loaded.may_save();
  (void)save_engine_settings(*engine, loaded.settings);

  // Stays null when the stored key is empty, which has_sync_key reports as false.
  std::shared_ptr<const Keys> keys;
  // The test is on the stored text: a key that normalises to almost nothing
  // still derives.
  if (!loaded.settings.sync_key.empty())
    keys = std::make_shared<const Keys>(derive_keys(loaded.settings.sync_key));

  *engine->settings.lock() = std::move(loaded.settings);
  *engine->keys.write() = std::move(keys);
  *engine->history_entries.lock() = load_history(dir);
  *engine->relay_url.lock() = std::string(kRelayBaseUrl);
  *engine->replay.lock() = load_replay_state(dir);
  *engine->relay_hellos.lock() = load_hello_store(dir, now_ms());
  return engine;
}

// Copies the pointer under the read lock, so a later key swap leaves the caller's handle
// unchanged.
std::shared_ptr<const Keys> engine_keys(const Engine& engine) { return *engine.keys.read(); }

std::uint16_t engine_tcp_port(const Engine& engine) { return *engine.tcp_port.lock(); }

bool has_sync_key(const Engine& engine) { return engine_keys(engine) != nullptr; }

}  // namespace brisvane
