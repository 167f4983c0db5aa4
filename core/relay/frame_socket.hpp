// The relay's WebSocket connection as the message loop sees it: whole text
// and binary messages out, one message (or the news that nothing came) in,
// a close without a code. The real one lives in websocket.cpp; tests give
// the loop an in-memory one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/bytes.hpp"
#include "lib/io_error.hpp"

namespace brisvane {

struct Incoming {
  enum class Kind {
    Text,
    Binary,
    Nothing,  // the wait ran out and nothing at all arrived
    Control,  // the wait ran out, but a ping or pong arrived meanwhile
    Closed,   // the service sent a close message
    Failed,   // the connection broke (also: a message over the size limit)
  };
  Kind kind = Kind::Nothing;
  Bytes data;                               // Text and Binary
  std::optional<std::uint16_t> close_code;  // Closed: none when the close had no code
  std::string error;                        // Failed: what broke, for people
};

class FrameSocket {
 public:
  virtual ~FrameSocket() = default;
  // Each writes one whole message; an error means the connection is lost.
  virtual Status send_binary(ByteSpan data) = 0;
  virtual Status send_text(std::string_view text) = 0;
  // Waits at most `timeout` for the next message. A message that arrived
  // during a send is kept and returned here. After a failed send it still
  // reports a close message that came in before the connection broke.
  virtual Incoming receive(std::chrono::milliseconds timeout) = 0;
  // Sends a close message without a code and gives up the connection.
  virtual void close_without_code() = 0;
};

}  // namespace brisvane
