/*
 * Keeps the engine's relay route and status text behind the engine's locks. The readers take a
 * shared_ptr copy of the installed route under the lock, so a route replaced or removed meanwhile
 * stays alive until that call returns. The status setter emits PeersChanged only when the text
 * changed, and only after its lock is released.
 */
#include "engine/relay_route.hpp"

#include "engine/engine.hpp"

namespace brisvane {

void install_relay_route(Engine& engine, std::shared_ptr<RelayRoute> route) {
  *engine.relay_route.lock() = std::move(route);
}

namespace {

std::shared_ptr<RelayRoute> current_route(const Engine& engine) { return *engine.relay_route.lock(); }

}  // namespace

bool relay_connected(const Engine& engine) {
  auto route = current_route(engine);
  return route && route->connected();
}

SendResult relay_send(Engine& engine, const Keys& keys, const Peer& peer, Header& header,
                      ByteSource& source, std::uint64_t size, const TransferProgress& progress) {
  auto route = current_route(engine);
  if (!route) return std::unexpected(std::string("not connected"));
  return route->send(engine, keys, peer, header, source, size, progress);
}

std::string relay_status(const Engine& engine) { return *engine.relay_status_text.lock(); }

void set_relay_status(Engine& engine, std::string text) {
  {
    auto status = engine.relay_status_text.lock();
    if (*status == text) return;
    *status = std::move(text);
  }
  emit_event(engine, events::PeersChanged{});
}

}  // namespace brisvane
