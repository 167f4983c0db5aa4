// The thread "hello": keeps this device visible and the desktop's view of
// which devices are online up to date. Each pass refreshes the Tailscale
// addresses when due, announces a hello to every destination plus those
// addresses, and reports PeersChanged when the set of online devices changed
// since the previous pass.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "net/netutil.hpp"
#include "tailscale/tailscale.hpp"
#include "lib/clock.hpp"

namespace brisvane {

inline constexpr std::chrono::seconds kPresencePause{8};

// What the loop keeps between passes (in the thread, not in the engine).
struct PresenceState {
  std::vector<Ipv4> tailscale_ips;
  // When the next Tailscale query is due; none: at the first pass with a key.
  std::optional<MonoTime> next_refresh;
  // The ids online at the previous pass, sorted.
  std::vector<std::string> last_online;
};

// One pass, without the pause after it. Times come from the engine's clock.
void presence_pass(Engine& engine, PresenceState& state, const TailscaleOptions& tailscale = {});

// Passes for ever, 8 seconds apart.
[[noreturn]] void presence_loop(std::shared_ptr<Engine> engine);
void presence_thread_main(std::shared_ptr<Engine> engine);

}  // namespace brisvane
