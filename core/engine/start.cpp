#include "engine/start.hpp"

#include <openssl/crypto.h>

#include "engine/discovery.hpp"
#include "engine/engine.hpp"
#include "engine/receive_files.hpp"
#include "engine/presence.hpp"
#include "engine/lan_receiver.hpp"
#include "lib/threads.hpp"

namespace brisvane {

namespace {

// The engine's threads are never joined, so they may be inside libcrypto
// while the process exits; OpenSSL's clean-up at exit would free its tables
// under them. Switched off before main in every program that can start an
// engine (it must come before OpenSSL's first use to count).
[[maybe_unused]] const bool kNoOpensslCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

Status start_engine(const std::shared_ptr<Engine>& engine, std::optional<PortChoice> ports) {
  const PortChoice chosen = ports ? *ports : choose_ports_from_env();

  // A receive cut short by a crash on a file system without unnamed
  // temporary files leaves its named one behind; an hour without a write is
  // far past the pace every receive must keep.
  sweep_stale_temp_files(engine->settings.lock()->download_folder, kStaleTempFileAge);

  // Sockets not yet handed to the engine are closed on every early return.
  auto udp = bind_udp(chosen.udp);
  if (!udp) return std::unexpected(udp.error());
  auto listener = listen_tcp(chosen.tcp);
  if (!listener) return std::unexpected(listener.error());
  auto port = local_port(listener->get());
  if (!port) return std::unexpected(port.error());
  *engine->tcp_port.lock() = *port;
  auto receive_handle = duplicate_fd(udp->get());
  if (!receive_handle) return std::unexpected(receive_handle.error());

  *engine->udp_socket.lock() = std::move(*udp);

  // The receive loop owns its own handle to the socket and reads it without
  // taking the engine's socket lock.
  auto udp_thread = [engine, fd = std::make_shared<UniqueFd>(std::move(*receive_handle))]() mutable {
    discovery_thread_main(engine, std::move(*fd));
  };
  if (auto st = spawn_named_thread("udp", kEngineThreadStack, std::move(udp_thread)); !st)
    return std::unexpected(st.error());

  auto tcp_thread = [engine, fd = std::make_shared<UniqueFd>(std::move(*listener))]() mutable {
    accept_thread_main(engine, std::move(*fd));
  };
  if (auto st = spawn_named_thread("tcp", kEngineThreadStack, std::move(tcp_thread)); !st)
    return std::unexpected(st.error());

  if (auto st = spawn_named_thread("hello", kEngineThreadStack, [engine] { presence_thread_main(engine); }); !st)
    return std::unexpected(st.error());

  // The relay's threads ("relay-in", "relay-blob", then "relay", standard
  // stacks) start here, after the engine's own, once the relay client exists.
  return {};
}

}  // namespace brisvane
