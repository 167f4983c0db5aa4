// Turning a constructed engine into a running one: the ports, the discovery
// socket, the TCP listener and the engine's long-lived threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "engine/api.hpp"
#include "engine/engine.hpp"
#include "net/netutil.hpp"
#include "lib/io_error.hpp"

namespace brisvane {

inline constexpr std::size_t kEngineThreadStack = 256 * 1024;


}  // namespace brisvane
