// The HTTP agent's streamed answer against a server on loopback that falls
// silent or trickles: a body that stops coming is a stall, one that comes
// below the pace floor or past the deadline is too slow.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "lib/http.hpp"
#include "support/loopback_peer.hpp"

namespace brisvane {
namespace {

using namespace std::chrono_literals;

// Answers each request with a 200 that announces a body of 1 MiB, sends
// its first 1000 bytes, and then either nothing more (`trickle` zero) or one
// byte every `trickle`, until the client goes away.
std::function<void(int, testing::LoopbackPeer&)> body_then(std::chrono::milliseconds trickle) {
  return [trickle](int fd, testing::LoopbackPeer& peer) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(1000, 'b');
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return;
    if (trickle.count() == 0) {
      peer.until_closed();
      return;
    }
    while (!peer.pause(trickle)) {
      if (::send(fd, "b", 1, MSG_NOSIGNAL) != 1) return;
    }
  };
}

TEST(HttpStream, ABodyThatStopsComingIsAStallAndOneBelowTheFloorIsTooSlow) {
  struct Case {
    const char* why;
    std::chrono::milliseconds trickle;  // zero: nothing after the first bytes
    std::chrono::milliseconds window;   // of the pace floor; zero: none
    std::chrono::milliseconds stall;
    IoKind want;
    std::chrono::milliseconds deadline = 0ms;  // from when the status is in; zero: none
  } cases[] = {
      // The floor's window (long enough for a busy machine to answer within
      // it) runs out in the silence; the stall time decides.
      {"silent, with a pace floor", 0ms, 2000ms, 1000ms, IoKind::Stalled},
      // libcurl's own limit of a byte a second over the stall time.
      {"silent, without a pace floor", 0ms, 0ms, 1000ms, IoKind::Stalled},
      // Bytes keep coming, far below what the floor asks for, and far more
      // often than the stall time.
      {"a byte every 50 ms, below the pace floor", 50ms, 500ms, 10000ms, IoKind::TimedOut},
      // The deadline comes before the stall time: silent since the first
      // bytes, the connection had gone; still coming, it was only slow.
      {"silent, the deadline before the stall time", 0ms, 0ms, 4000ms, IoKind::Stalled, 2500ms},
      {"a byte every 50 ms, cut by the deadline", 50ms, 0ms, 10000ms, IoKind::TimedOut, 1000ms},
  };
  for (const Case& c : cases) {
    testing::LoopbackPeer server(body_then(c.trickle));
    HttpRequest request;
    request.url = server.base() + "/blob";
    request.allow_plain_http = true;
    request.stall_timeout = c.stall;
    request.rate_floor = {c.window, UINT64_MAX};
    auto stream = http_open_stream(request);
    auto status = stream->status();
    ASSERT_TRUE(status) << c.why << ": " << status.error().text;
    EXPECT_EQ(*status, 200) << c.why;
    if (c.deadline.count() > 0) stream->set_deadline(std::chrono::steady_clock::now() + c.deadline);
    std::uint64_t got = 0;
    std::uint8_t buf[4096];
    Result<std::size_t> n;
    while ((n = stream->read_some(buf)) && *n > 0) got += *n;
    ASSERT_FALSE(n) << c.why << ": the body ended after " << got << " bytes";
    EXPECT_GE(got, 1000u) << c.why;
    EXPECT_EQ(io_kind_name(n.error().kind), io_kind_name(c.want)) << c.why << ": " << n.error().text;
  }
}

}  // namespace
}  // namespace brisvane
