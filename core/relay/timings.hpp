// Every time limit of the relay client in one record. The defaults are the
// values the program runs with; tests shorten them (the engine host scales
// them all by one factor) so that minutes of relay behaviour take seconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace brisvane {

struct RelayTimings {
  using ms = std::chrono::milliseconds;

  // Session request and the HTTP agent.
  ms session_timeout{30000};  // the whole session request
  ms connect_timeout{10000};  // TCP connect, HTTP and WebSocket alike
  ms io_timeout{60000};       // HTTP read and write; WebSocket writes
  ms handshake_timeout{20000};

  // The attempt cycle.
  ms no_credentials_pause{1000};  // sleep while there are no credentials
  ms insecure_address_pause{60000};
  ms reconnect_wait{1000};
  ms long_wait{900000};
  ms wait_slice{500};       // credential check while waiting
  ms backoff_unit{500};     // back-off step: factor times this, plus jitter
  ms attempt_reset{60000};  // an attempt this long resets the back-off
  ms retry_after_cap{3600000};
  ms retry_after_unit{1000};  // one second of a Retry-After answer
  // Renewal after min(max(s, renew_floor) - renew_margin, renew_cap), s the
  // time left of the session.
  ms renew_floor{360000};
  ms renew_margin{60000};
  ms renew_cap{3300000};

  // The message loop.
  ms read_round{250};
  ms credential_check{1000};
  ms keep_alive{90000};
  ms silence_limit{200000};
  // A close this side started (a message above the size limit, a broken
  // frame) waits this long for the service's reply; then the connection is
  // dropped.
  ms close_reply_wait{5000};

  // Transfers: how long a sender waits for the recipient's acknowledgement
  // (scaled, never below 10 s).
  ms ack_wait{60000};
  // The pace a blob's download and upload must keep, as on the LAN: at least
  // blob_rate_floor_bytes (or the rest) in every blob_rate_window spent
  // waiting on the service (scaled, never below 5 s).
  ms blob_rate_window{60000};
  std::uint64_t blob_rate_floor_bytes = 65536;
  // The whole removal of a blob (scaled, never below 10 s).
  ms delete_timeout{60000};
  // However well it keeps that pace, a blob's download or upload ends once
  // it has taken blob_deadline_base plus its size at
  // blob_deadline_unit_bytes per blob_deadline_unit (60 s, then 64 KiB a
  // second: about 2.3 hours for a blob of 512 MiB). A download cut there
  // leaves the blob on the service; an upload fails. Scaled, the base never
  // falls below 10 s.
  ms blob_deadline_base{60000};
  ms blob_deadline_unit{1000};
  std::uint64_t blob_deadline_unit_bytes = 65536;

  // The time a blob of `bytes` is given, as above (saturating).
  ms blob_deadline(std::uint64_t bytes) const;

  // Every duration of the protocol's rules multiplied by `factor` (at least
  // 1 ms each). The transport limits (session request, connect, read and
  // write, handshake) and the read round stay as they are: they guard
  // against a dead network or bound latency,
  // they are not behaviour a test wants to see sooner.
  RelayTimings scaled(double factor) const;
};

}  // namespace brisvane
