#include "relay/session.hpp"

#include <algorithm>

#include "engine/events.hpp"
#include "engine/state.hpp"
#include "lib/scope_exit.hpp"
#include "lib/threads.hpp"
#include "relay/messages.hpp"

namespace brisvane {

namespace {

void teardown(Engine& engine, RelayClient& client) {
  client.clear_link();
  // The PeersChanged below covers whatever presence news still waited.
  client.presence.peers_changed = false;
  client.presence.group_hello = false;
  engine.relay_present.lock()->clear();
  // What the loop's pace held back of the relay hello times.
  (void)save_relay_hellos(engine, HelloSave::Now);
  emit_event_logged(engine, events::PeersChanged{});
}

// The relay status, whose PeersChanged runs the program's handler: a
// handler that throws is logged, and the session or the cycle goes on as if
// it had returned.
void show_status(Engine& engine, std::string_view text) {
  report_logged([&] { set_relay_status(engine, std::string(text)); });
}

std::string as_text(const Bytes& data) { return std::string(data.begin(), data.end()); }

}  // namespace

SessionEnd serve_session(Engine& engine, RelayClient& client, const RelayEnv& env, const SessionInputs& inputs,
                         FrameSocket& socket) {
  const RelayTimings& t = env.timings;
  auto queue = std::make_shared<OutQueue>();
  client.set_link(RelayLink{queue, inputs.base_url, inputs.answer.token, inputs.answer.inline_max,
                            inputs.answer.blob_max});
  show_status(engine, relay_text::kConnected);

  const Keys& keys = *inputs.credentials.keys;
  const MonoTime start = env.clock();
  const MonoTime renew_at = start + inputs.renew_after;
  MonoTime next_keep_alive = start + t.keep_alive;
  MonoTime last_message = start;
  MonoTime last_check = start;
  const SessionEnd lost{SessionEnd::Kind::Lost, {}};
  auto end_of_close = [&](std::optional<std::uint16_t> code) -> SessionEnd {
    if (code == 4000) return {SessionEnd::Kind::ClosedWithText, std::string(relay_text::kReplaced)};
    if (code == 4001) return {SessionEnd::Kind::ReconnectNow, {}};
    return lost;
  };
  // A send that failed may have run into the service closing the
  // connection: a close message read before the break decides the outcome.
  // What else arrived meanwhile is dropped with the connection.
  auto end_after_failed_send = [&]() -> SessionEnd {
    const MonoTime until = env.clock() + t.read_round;
    for (;;) {
      const MonoTime now = env.clock();
      if (now >= until) return lost;
      Incoming in = socket.receive(std::chrono::ceil<std::chrono::milliseconds>(until - now));
      if (in.kind == Incoming::Kind::Closed) return end_of_close(in.close_code);
      if (in.kind == Incoming::Kind::Failed || in.kind == Incoming::Kind::Nothing) return lost;
    }
  };

  for (;;) {
    for (Bytes& frame : queue->take_all())
      if (!socket.send_binary(frame)) return end_after_failed_send();

    MonoTime now = env.clock();
    if (now >= next_keep_alive) {
      next_keep_alive = now + t.keep_alive;
      if (!socket.send_text("ping")) return end_after_failed_send();
    }

    if (now - last_check >= t.credential_check) {
      last_check = now;
      auto current = relay_credentials(engine);
      if (now >= renew_at || !current || !same_relay_credentials(*current, inputs.credentials)) {
        socket.close_without_code();
        return {SessionEnd::Kind::ReconnectNow, {}};
      }
    }

    if (now - last_message > t.silence_limit) return lost;

    // Presence news and relay hello times held back by their pace go out
    // when due, without waiting for the next message.
    auto wait = t.read_round;
    std::optional<MonoTime> due = flush_presence(engine, client, keys);
    if (auto write_due = save_relay_hellos(engine, HelloSave::Paced)) due = std::min(due.value_or(*write_due), *write_due);
    if (due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - env.clock());
      wait = std::clamp(left, std::chrono::milliseconds(1), wait);
    }
    Incoming in = socket.receive(wait);
    switch (in.kind) {
      case Incoming::Kind::Nothing:
        continue;
      case Incoming::Kind::Failed:
        return lost;
      case Incoming::Kind::Closed:
        return end_of_close(in.close_code);
      case Incoming::Kind::Control:
        last_message = env.clock();
        continue;
      // A message whose handling fails (the program's handler throwing on
      // the history entry of a pairing, say) is logged and dropped: the
      // service is still there, and the session reads the next one.
      case Incoming::Kind::Text:
        last_message = env.clock();
        run_logged("relay: a message could not be handled",
                   [&] { handle_relay_text(engine, client, keys, as_text(in.data)); });
        continue;
      case Incoming::Kind::Binary:
        last_message = env.clock();
        run_logged("relay: a message could not be handled",
                   [&] { handle_relay_binary(engine, client, keys, in.data, env.wall_ms()); });
        continue;
    }
  }
}

SessionEnd run_session(Engine& engine, RelayClient& client, const RelayEnv& env, const SessionInputs& inputs) {
  SessionEnd end{SessionEnd::Kind::Lost, {}};
  // Also when serving ends by an exception: no link, presence or waiting
  // send may outlive the session. The teardown's own failures are logged
  // there, so that they never end the program while that exception unwinds.
  const ScopeExit torn_down([&] { teardown(engine, client); });
  if (auto options = relay_socket_options(inputs.base_url, inputs.answer.token)) {
    options->ca_file = env.ca_file;
    options->connect_timeout = env.timings.connect_timeout;
    options->handshake_timeout = env.timings.handshake_timeout;
    options->write_timeout = env.timings.io_timeout;
    options->close_timeout = env.timings.close_reply_wait;
    if (auto socket = env.open_socket(*options)) {
      end = serve_session(engine, client, env, inputs, **socket);
    }
  }
  return end;
}

bool SessionCycle::wait_watching(std::chrono::milliseconds d, const RelayCredentials& credentials) {
  const MonoTime end = env_.clock() + d;
  for (;;) {
    const MonoTime now = env_.clock();
    if (now >= end) return true;
    env_.sleep(std::min<std::chrono::milliseconds>(
        env_.timings.wait_slice, std::chrono::ceil<std::chrono::milliseconds>(end - now)));
    auto current = relay_credentials(engine_);
    if (!current || !same_relay_credentials(*current, credentials)) {
      factor_ = 1;
      show_status(engine_, "");
      return false;
    }
  }
}

void SessionCycle::wait_after_failure(const SessionFailure& failure, const RelayCredentials& credentials) {
  show_status(engine_, failure.text);
  RelayWait kind = failure.wait;
  // "Retry-After: 0" asks for no wait at all; answered to every request it
  // would make a tight loop of them, so it backs off like no wish.
  if (kind == RelayWait::RetryAfter && failure.retry_after_s == 0) kind = RelayWait::Backoff;
  switch (kind) {
    case RelayWait::Backoff: {
      const auto wait = backoff_wait(factor_, env_.random(), env_.timings);
      factor_ = next_backoff_factor(factor_);
      (void)wait_watching(wait, credentials);
      break;
    }
    case RelayWait::Long:
      if (failure.text != last_long_wait_text_) {
        // A handler of the program that fails on the entry loses only the
        // page's update: the cycle still waits, and goes on after it.
        report_logged([&] { history_add(engine_, "error", failure.text); });
        last_long_wait_text_ = failure.text;
      }
      (void)wait_watching(env_.timings.long_wait, credentials);
      break;
    case RelayWait::RetryAfter:
      // The service's own wish (capped at an hour) is kept as asked, shorter
      // than the back-off or not, and leaves the back-off as it was.
      (void)wait_watching(retry_after_wait(failure.retry_after_s, env_.timings), credentials);
      break;
  }
}

void SessionCycle::attempt() {
  auto credentials = relay_credentials(engine_);
  if (!credentials) {
    const Settings settings = settings_snapshot(engine_);
    show_status(engine_, remote_wanted(settings) && !is_long_key(settings.sync_key) ? relay_text::kNeedsLongKey
                                                                                     : std::string_view());
    factor_ = 1;
    env_.sleep(env_.timings.no_credentials_pause);
    return;
  }

  const std::string base = *engine_.relay_url.lock();
  if (!relay_address_allowed(base)) {
    show_status(engine_, relay_text::kInsecureAddress);
    env_.sleep(env_.timings.insecure_address_pause);
    return;
  }
  if (relay_status(engine_).empty()) show_status(engine_, relay_text::kConnecting);
  const MonoTime started = env_.clock();

  HttpRequest request;
  request.method = "POST";
  request.url = base + "/v1/session";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = session_request_body(*credentials);
  request.timeout = env_.timings.session_timeout;
  request.allow_plain_http = !base.starts_with("https://");  // the address check allowed loopback only
  request.ca_file = env_.ca_file;
  request.connect_timeout = env_.timings.connect_timeout;
  request.stall_timeout = env_.timings.io_timeout;
  request.max_body = kSessionAnswerMax;
  request.fail_past_max_body = true;
  auto outcome = session_outcome(env_.http(request));
  if (!outcome) {
    wait_after_failure(outcome.error(), *credentials);
    return;
  }

  SessionInputs inputs{*credentials, base, *outcome,
                       renewal_after(outcome->expires_at, env_.wall_ms(), env_.timings)};
  const SessionEnd end = run_session(engine_, client_, env_, inputs);

  if (env_.clock() - started > env_.timings.attempt_reset) factor_ = 1;
  switch (end.kind) {
    case SessionEnd::Kind::ReconnectNow:
      show_status(engine_, relay_text::kConnecting);
      (void)wait_watching(env_.timings.reconnect_wait, *credentials);
      break;
    case SessionEnd::Kind::ClosedWithText:
      show_status(engine_, end.text);
      (void)wait_watching(env_.timings.long_wait, *credentials);
      break;
    case SessionEnd::Kind::Lost:
      wait_after_failure(SessionFailure{std::string(relay_text::kUnreachable), RelayWait::Backoff, 0}, *credentials);
      break;
  }
}

void SessionCycle::run() {
  try {
    for (;;) attempt();
  } catch (...) {
    // The thread ends here: the status must not keep saying "connected".
    show_status(engine_, relay_text::kUnreachable);
    throw;
  }
}

}  // namespace brisvane
