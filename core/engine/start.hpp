// Turning a constructed engine into a running one: the ports, the discovery
// socket, the TCP listener and the engine's long-lived threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "engine/engine.hpp"
#include "engine/netutil.hpp"
#include "lib/io_error.hpp"

namespace brisvane {

inline constexpr std::size_t kEngineThreadStack = 256 * 1024;

// Binds UDP (with broadcast) and TCP on every local IPv4 address at the ports
// chosen from BRISVANE_PORT_BASE (or `ports`), stores the TCP port actually
// bound, the UDP socket and the listener in the engine, and starts the threads
// "udp" and "hello". Returns the first error unchanged; after a failed bind
// nothing is stored and no thread runs. Called once.
Status start_engine(const std::shared_ptr<Engine>& engine, std::optional<PortChoice> ports = std::nullopt);

}  // namespace brisvane
