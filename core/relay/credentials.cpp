/*
 * Derives relay credentials from settings and keys, giving nothing when Remote is off, the sync
 * key is not long or there are no keys. The group secret is the lowercase hex of an HMAC label
 * over the keys with the relay group label.
 */
#include "relay/credentials.hpp"

#include "engine/engine.hpp"
#include "lib/hex.hpp"
#include "relay/seal.hpp"

namespace brisvane {

bool remote_wanted(const Settings& settings) { return settings.use_remote.value_or(true); }

std::optional<RelayCredentials> relay_credentials_for(const Settings& settings, std::shared_ptr<const Keys> keys) {
  if (!remote_wanted(settings)) return std::nullopt;
  if (!is_long_key(settings.sync_key)) return std::nullopt;
  if (!keys) return std::nullopt;
  RelayCredentials out;
  out.group_secret = hex_lower(hmac_label(*keys, kRelayGroupLabel));
  out.device_id = settings.device_id;
  out.keys = std::move(keys);
  return out;
}

std::optional<RelayCredentials> relay_credentials(const Engine& engine) {
  // The settings snapshot is taken before the keys are fetched, so only one engine lock is held at
  // a time.
  Settings settings = settings_snapshot(engine);
  return relay_credentials_for(settings, engine_keys(engine));
}

bool same_relay_credentials(const RelayCredentials& a, const RelayCredentials& b) {
  return a.group_secret == b.group_secret && a.device_id == b.device_id;
}

}  // namespace brisvane
