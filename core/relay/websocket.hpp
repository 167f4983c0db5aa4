// Opening the relay's WebSocket connection (ws:// on loopback, wss://
// elsewhere, with certificate chain and host-name checks). The only
// implementation of FrameSocket over the network; the WebSocket library stays
// inside websocket.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/io_error.hpp"
#include "relay/frame_socket.hpp"

namespace brisvane {

inline constexpr std::size_t kRelayMessageMax = 2097152;

struct WebSocketOptions {
  bool tls = true;  // wss (else ws)
  std::string host;  // name or IP literal, IPv6 without brackets
  std::uint16_t port = 443;
  bool explicit_port = false;  // the port goes into the Host header
  std::string target = "/";    // path of the upgrade request
  std::string token;  // sent as "Authorization: Bearer {token}"
  // Trusted certificates (PEM); none: the system's store. The checks are
  // never switched off.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds handshake_timeout{20000};
  std::chrono::milliseconds write_timeout{60000};
  // How long a close this side started (a message above the limit, a
  // broken frame, close_without_code) waits for the service's reply before
  // the connection is dropped.
  std::chrono::milliseconds close_timeout{5000};
};

// Connects (every resolved address in turn), performs TLS and the WebSocket
// handshake. The error text names what failed and never carries the token.
Result<std::unique_ptr<FrameSocket>> open_websocket(const WebSocketOptions& options);

}  // namespace brisvane
