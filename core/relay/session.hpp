// The thread "relay": the attempt cycle that keeps this device logged in to
// the relay service (credentials, address check, session request, the
// session itself, then the right wait), and the session's message loop over
// one WebSocket connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/engine.hpp"
#include "relay/client.hpp"
#include "relay/credentials.hpp"
#include "relay/frame_socket.hpp"
#include "relay/session_rules.hpp"

namespace brisvane {

struct SessionEnd {
  enum class Kind { ReconnectNow, Lost, ClosedWithText };
  Kind kind = Kind::Lost;
  std::string text;  // ClosedWithText
};

struct SessionInputs {
  RelayCredentials credentials;
  std::string base_url;
  SessionAnswer answer;
  std::chrono::milliseconds renew_after{0};
};

// The message loop over an open connection: outgoing frames, keep-alive,
// credential and renewal check, silence limit, one read per round. Stores
// the link and sets "connected" first. Does not tear down.
SessionEnd serve_session(Engine& engine, RelayClient& client, const RelayEnv& env, const SessionInputs& inputs,
                         FrameSocket& socket);

// Opens the connection, serves it, and always tears down: link removed (its
// queue closed), presence emptied, PeersChanged.
SessionEnd run_session(Engine& engine, RelayClient& client, const RelayEnv& env, const SessionInputs& inputs);

// The attempt cycle, one attempt at a time, so that tests can drive it.
class SessionCycle {
 public:
  SessionCycle(Engine& engine, RelayClient& client, RelayEnv env)
      : engine_(engine), client_(client), env_(std::move(env)) {}

  // One pass: credentials, address, request, session, wait.
  void attempt();
  [[noreturn]] void run();

  std::uint64_t backoff_factor() const { return factor_; }

 private:
  // Waits in slices, watching the credentials; false when they went or
  // changed (the factor is reset and the status emptied).
  bool wait_watching(std::chrono::milliseconds d, const RelayCredentials& credentials);
  void wait_after_failure(const SessionFailure& failure, const RelayCredentials& credentials);

  Engine& engine_;
  RelayClient& client_;
  RelayEnv env_;
  std::uint64_t factor_ = 1;
  std::string last_long_wait_text_;
};

}  // namespace brisvane
