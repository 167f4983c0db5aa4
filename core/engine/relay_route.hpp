// The seam between the engine and the relay client. The engine declares what
// it needs of the relay (is a session up, send one stream through it); the
// relay module implements it and installs itself with install_relay_route, so
// the send path never includes the relay's own headers. Without an installed
// route no relay session is ever up and a relay send reports "not connected".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/api.hpp"
#include "lib/bytes.hpp"
#include "lib/keys.hpp"
#include "proto/transfer.hpp"

namespace brisvane {

class RelayRoute {
 public:
  virtual ~RelayRoute() = default;
  // True while a relay session is up.
  virtual bool connected() const = 0;
  // Sends one stream to `peer` through the relay. `header` has its size, iv
  // and ts filled in by the caller.
  virtual SendResult send(Engine& engine, const Keys& keys, const Peer& peer, Header& header,
                          ByteSource& source, std::uint64_t size, const TransferProgress& progress) = 0;
};

// Replaces the engine's relay route (null removes it).
void install_relay_route(Engine& engine, std::shared_ptr<RelayRoute> route);

SendResult relay_send(Engine& engine, const Keys& keys, const Peer& peer, Header& header,
                      ByteSource& source, std::uint64_t size, const TransferProgress& progress);

// Replaces the relay status text when it differs, then reports PeersChanged
// (after the lock is released); an equal text changes nothing.
void set_relay_status(Engine& engine, std::string text);

}  // namespace brisvane
