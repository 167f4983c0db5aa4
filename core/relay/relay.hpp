// Starting the relay client: the public face of core/relay for the program's
// setup and the engine host. Includes no internal header.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/api.hpp"
#include "lib/io_error.hpp"
#include "relay/timings.hpp"

namespace brisvane {

struct RelayOptions {
  // Replaces the relay address the program was built with (test services
  // on loopback). It must pass the same address check.
  std::optional<std::string> base_url;
  // Trusted certificates (PEM) instead of the system's store; the checks
  // themselves are never switched off.
  std::optional<std::filesystem::path> ca_file;
  RelayTimings timings;
};

// Installs the relay as the engine's relay route and starts the thread
// "relay", which keeps a session with the relay service while Remote is
// wanted and the sync key is long. Called once, after start_engine.
Status start_relay(const std::shared_ptr<Engine>& engine, RelayOptions options = {});

}  // namespace brisvane
