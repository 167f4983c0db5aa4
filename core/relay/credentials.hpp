// What this device presents to the relay service: its id and a group secret
// derived from the sync key, so that the service groups the devices of one
// key without ever seeing the key. Built anew whenever needed; never stored.
//
// The group secret is as sensitive as a password to the service: it must
// never reach a log, a status text or an error message.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/keys.hpp"
#include "settings.hpp"

namespace brisvane {

struct Engine;

struct RelayCredentials {
  std::string group_secret;  // 64 lowercase hex characters
  std::string device_id;     // the settings' DeviceId exactly as stored
  std::shared_ptr<const Keys> keys;
};

// True unless Remote is switched off (unset counts as on).
bool remote_wanted(const Settings& settings);

// The credentials for these settings and keys, or nothing when the relay is
// not to be used: Remote switched off, a sync key that is not long, no keys.
std::optional<RelayCredentials> relay_credentials_for(const Settings& settings, std::shared_ptr<const Keys> keys);
// The same from the engine's current settings and keys (one lock at a time).
std::optional<RelayCredentials> relay_credentials(const Engine& engine);

// Group secret and device id equal byte for byte; the keys are not compared.
bool same_relay_credentials(const RelayCredentials& a, const RelayCredentials& b);

}  // namespace brisvane
