/*
 * Starts the relay: applies any address override, installs a shared client as the engine's relay
 * route, starts the receive workers, then spawns the thread "relay" to run a SessionCycle with the
 * client and environment.
 */
#include "relay/relay.hpp"

#include "engine/engine.hpp"
#include "lib/threads.hpp"
#include "relay/client.hpp"
#include "relay/relay_receive.hpp"
#include "relay/session.hpp"

namespace brisvane {

Status start_relay(const std::shared_ptr<Engine>& engine, RelayOptions options) {
  if (options.base_url) *engine->relay_url.lock() = *options.base_url;
  auto client = std::make_shared<RelayClient>();
  install_relay_route(*engine, client);
  RelayEnv env = system_relay_env(options.timings, std::move(options.ca_file));
  // The client keeps its own copy, because blob requests read their CA file and timings from
  // client.env.
  client->env = env;
  // The workers start first, so the client's hooks already point at their queues before the
  // session loop can call them.
  if (auto st = start_relay_workers(engine, client); !st) return st;
  return spawn_named_thread("relay", 0, [engine, client, env = std::move(env)]() mutable {
    SessionCycle(*engine, *client, std::move(env)).run();
  });
}

}  // namespace brisvane
