// The TCP layer under LAN transfers: connecting with a time-out, read and
// write time-outs, and a connected socket as a byte source and sink. Writes
// never raise SIGPIPE; a time-out is an error of kind TimedOut.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "net/netutil.hpp"
#include "lib/bytes.hpp"
#include "lib/io_error.hpp"
#include "lib/pace.hpp"
#include "lib/unique_fd.hpp"

namespace brisvane {

// Connects to addr:port, giving up after `timeout` (a non-blocking connect
// and a wait for the outcome). The socket is blocking again when returned.
Result<UniqueFd> tcp_connect(Ipv4 addr, std::uint16_t port, std::chrono::milliseconds timeout);

// SO_RCVTIMEO / SO_SNDTIMEO: a read or write that waits longer fails with
// kind TimedOut. Zero means no limit.
Status set_read_timeout(int fd, std::chrono::milliseconds timeout);
Status set_write_timeout(int fd, std::chrono::milliseconds timeout);
// TCP_NODELAY, so the short header and the tag are not held back.
Status set_no_delay(int fd);

// The peer's address without the port: dotted IPv4 or IPv6 text; empty when
// it cannot be obtained.
std::string peer_address_text(int fd);

// Reads a connected socket. An interrupted read is repeated; a read that
// waits longer than the socket's read time-out, or past the deadline when one
// is set, fails with kind TimedOut.
class SocketSource final : public ByteSource {
 public:
  // `read_timeout`: the socket's own read time-out, which also bounds each
  // wait for the deadline (zero: none).
  explicit SocketSource(int fd, std::chrono::milliseconds read_timeout = {})
      : fd_(fd), read_timeout_(read_timeout) {}
  Result<std::size_t> read_some(MutableByteSpan buf) override;
  // Every read must complete before `deadline` (nothing: no deadline).
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    deadline_ = deadline;
  }
  // From now on the peer must keep to `floor` for the `due` bytes still to
  // come; a peer that falls below it fails the read with kind TimedOut.
  void set_rate_floor(RateFloor floor, std::uint64_t due) { pace_ = PaceMeter(floor, due); }

 private:
  Result<std::size_t> read_waiting(MutableByteSpan buf);

  int fd_;
  std::chrono::milliseconds read_timeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  PaceMeter pace_;
};

// Writes a connected socket with MSG_NOSIGNAL: a peer that went away gives
// an error, never a signal. flush() does nothing. With a rate floor, a peer
// that takes the bytes slower than the floor fails the write with kind
// TimedOut; each wait is then also bounded by `write_timeout` (zero: none).
class SocketSink final : public ByteSink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  SocketSink(int fd, RateFloor floor, std::chrono::milliseconds write_timeout)
      : fd_(fd), write_timeout_(write_timeout), pace_(floor, UINT64_MAX) {}
  Status write_all(ByteSpan data) override;

 private:
  Status write_paced(ByteSpan data);

  int fd_;
  std::chrono::milliseconds write_timeout_{0};
  PaceMeter pace_;
};

// The text of a time-out error of this layer.
inline constexpr const char* kTimedOutText = "Connection timed out";

}  // namespace brisvane
