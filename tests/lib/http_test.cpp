// The HTTP agent's streamed answer against a server on loopback that falls
// silent or trickles: a body that stops coming is a stall, one that comes
// below the pace floor or past the deadline is too slow.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/http.hpp"
#include "lib/unique_fd.hpp"
#include "net/netutil.hpp"

namespace brisvane {
namespace {

using namespace std::chrono_literals;

// Answers one request at a time with a 200 that announces a body of 1 MiB,
// sends its first 1000 bytes, and then either nothing more (`trickle` zero)
// or one byte every `trickle`, until the client goes away.
class BodyServer {
 public:
  explicit BodyServer(std::chrono::milliseconds trickle) : trickle_(trickle) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 8) != 0)
      throw std::runtime_error("no listener");
    port_ = local_port(listener_.get()).value();
    thread_ = std::thread([this] { run(); });
  }
  ~BodyServer() {
    {
      std::lock_guard lk(m_);
      stop_ = true;
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends a waiting accept
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/blob"; }

 private:
  void run() {
    for (;;) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      {
        std::lock_guard lk(m_);
        if (stop_) return;
        conn_ = conn.get();
      }
      serve(conn.get());
      std::lock_guard lk(m_);
      conn_ = -1;
      if (stop_) return;
    }
  }

  void serve(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(1000, 'b');
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return;
    std::unique_lock lk(m_);
    if (trickle_.count() == 0) {
      cv_.wait(lk, [&] { return stop_; });
      return;
    }
    while (!cv_.wait_for(lk, trickle_, [&] { return stop_; })) {
      if (::send(fd, "b", 1, MSG_NOSIGNAL) != 1) return;
    }
  }

  std::chrono::milliseconds trickle_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  int conn_ = -1;
  std::thread thread_;
};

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
    BodyServer server(c.trickle);
    HttpRequest request;
    request.url = server.url();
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
