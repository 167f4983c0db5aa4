#include "engine/presence.hpp"

#include <algorithm>
#include <thread>

#include "engine/discovery.hpp"
#include "engine/state.hpp"

namespace brisvane {

void presence_pass(Engine& engine, PresenceState& state, const TailscaleOptions& tailscale) {
  // Without a key nobody could take our hellos, so the tool is not run and
  // the addresses found before are kept.
  if (engine_keys(engine) && (!state.next_refresh || engine.now() >= *state.next_refresh)) {
    TailscaleStatus status = tailscale_status(tailscale);
    state.tailscale_ips = std::move(status.ips);
    state.next_refresh = engine.now() + tailscale_retry_after(status);
  }
  announce_hello_to(engine, state.tailscale_ips);

  std::vector<std::string> ids = online_peer_ids(engine);
  std::sort(ids.begin(), ids.end());
  if (ids != state.last_online) {
    state.last_online = std::move(ids);
    // A handler that throws must not end this thread: the device would stop
    // announcing itself for the rest of the run.
    emit_event_logged(engine, events::PeersChanged{});
  }
}

void presence_loop(std::shared_ptr<Engine> engine) {
  PresenceState state;
  state.next_refresh = engine->now();
  for (;;) {
    presence_pass(*engine, state);
    std::this_thread::sleep_for(kPresencePause);
  }
}

void presence_thread_main(std::shared_ptr<Engine> engine) { presence_loop(std::move(engine)); }

}  // namespace brisvane
