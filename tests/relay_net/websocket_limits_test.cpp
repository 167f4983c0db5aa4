// The relay's WebSocket client against a hand-made service on loopback: the
// size limit of one incoming message, and the connect time-out that each
// resolved address gets on its own. A tiny server written here (not the
// stand-in relay) lets a test choose every byte and every frame boundary, and
// leave an address that never answers a connect.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/unique_fd.hpp"
#include "relay/websocket.hpp"
#include "support/temp_dir.hpp"

namespace brisvane::relay_net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Fd = UniqueFd;

sockaddr_in v4(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A listening socket on ip:port (port 0: any); nothing when the port is taken.
std::optional<Fd> listen_on(const std::string& ip, std::uint16_t port, int backlog) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const auto a = v4(ip, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  if (::listen(fd.get(), backlog) != 0) return std::nullopt;
  return fd;
}

std::uint16_t port_of(const Fd& fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool send_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool recv_exact(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::string accept_value(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Reads the client's upgrade request and accepts it. False when it was not
// a WebSocket upgrade carrying the token.
bool accept_upgrade(int fd, const std::string& token) {
  std::string head;
  char c;
  while (head.size() < 16384 && !head.ends_with("\r\n\r\n")) {
    if (!recv_exact(fd, &c, 1)) return false;
    head += c;
  }
  std::string lower = head;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto at = lower.find("\r\nsec-websocket-key:");
  if (at == std::string::npos) return false;
  if (head.find("Bearer " + token) == std::string::npos) return false;
  const auto start = head.find_first_not_of(' ', at + 20);
  const auto end = head.find("\r\n", start);
  const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " +
                            accept_value(head.substr(start, end - start)) + "\r\n\r\n";
  return send_all(fd, reply.data(), reply.size());
}

// One unmasked binary frame (a continuation when !first) of `payload`.
std::string frame(bool first, bool fin, std::string_view payload) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | (first ? 0x2 : 0x0));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>(n >> (8 * i) & 0xff);
  }
  f += payload;
  return f;
}

// What the service saw after its message went out.
struct Aftermath {
  bool upgraded = false;
  bool sent = false;
  std::optional<std::uint16_t> close_code;  // the client's close message, when one came
  bool close_came = false;
  // A service that never answers the close: when the close came, and when
  // the client then ended the connection (nothing: it did not, in 60 s).
  Clock::time_point close_at;
  std::optional<Clock::time_point> dropped_at;
};

// Keeps the connection without a word until the client ends it.
void await_drop(int fd, Aftermath& out) {
  char sink[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, sink, sizeof sink, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) continue;
    if (r == 0 || errno == ECONNRESET) out.dropped_at = Clock::now();
    return;
  }
}

// Reads the client's frames until a close message, answers it like any
// service would and ends the connection; or, with `answer` false, never
// answers it and waits for the client to give up.
void await_close(int fd, Aftermath& out, bool answer = true) {
  for (;;) {
    unsigned char h[2];
    if (!recv_exact(fd, h, 2)) return;
    std::uint64_t n = h[1] & 0x7f;
    if (n == 126 || n == 127) {
      unsigned char ext[8];
      const std::size_t k = n == 126 ? 2 : 8;
      if (!recv_exact(fd, ext, k)) return;
      n = 0;
      for (std::size_t i = 0; i < k; ++i) n = n << 8 | ext[i];
    }
    unsigned char mask[4] = {};
    if ((h[1] & 0x80) && !recv_exact(fd, mask, 4)) return;
    std::string payload(n, '\0');
    if (n > 0 && !recv_exact(fd, payload.data(), n)) return;
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    if ((h[0] & 0x0f) == 0x8) {
      out.close_came = true;
      out.close_at = Clock::now();
      if (payload.size() >= 2)
        out.close_code = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                                    static_cast<unsigned char>(payload[1]));
      if (!answer) {
        await_drop(fd, out);
        return;
      }
      const std::string reply = frame(true, true, payload.substr(0, 2));
      std::string close_reply = reply;
      close_reply[0] = static_cast<char>(0x88);
      (void)send_all(fd, close_reply.data(), close_reply.size());
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// A service on ip (any port) that accepts one client and sends it `frames`.
class TinyService {
 public:
  TinyService(const std::string& ip, std::uint16_t port, std::string token, std::vector<std::string> frames,
              bool answers_close = true)
      : token_(std::move(token)), frames_(std::move(frames)), answers_close_(answers_close) {
    auto fd = listen_on(ip, port, 8);
    if (fd) listener_ = std::move(*fd);
  }
  bool ok() const { return listener_.get() >= 0; }
  std::uint16_t port() const { return port_of(listener_); }

  void start() {
    result_ = std::async(std::launch::async, [this] {
      Aftermath out;
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) return out;
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) return out;
      timeval tv{60, 0};  // only so that a broken client cannot hang the test run
      ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      out.upgraded = accept_upgrade(conn.get(), token_);
      if (!out.upgraded) return out;
      out.sent = true;
      for (const auto& f : frames_)
        if (!send_all(conn.get(), f.data(), f.size())) {
          out.sent = false;
          break;
        }
      await_close(conn.get(), out, answers_close_);
      return out;
    });
  }

  // Waits for the service's side to end; nothing if it did not in time.
  std::optional<Aftermath> finish(std::chrono::seconds within) {
    if (!result_.valid() || result_.wait_for(within) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  std::string token_;
  std::vector<std::string> frames_;
  bool answers_close_;
  Fd listener_;
  std::future<Aftermath> result_;
};

WebSocketOptions plain_options(const std::string& host, std::uint16_t port) {
  WebSocketOptions o;
  o.tls = false;
  o.host = host;
  o.port = port;
  o.explicit_port = true;
  o.target = "/v1/ws";
  o.token = "tok-123";
  o.handshake_timeout = 20s;
  o.write_timeout = 20s;
  return o;
}

// Asks for the next message until one (or the end) comes, within `within`.
Incoming next_message(FrameSocket& s, std::chrono::seconds within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    Incoming in = s.receive(250ms);
    if (in.kind != Incoming::Kind::Nothing && in.kind != Incoming::Kind::Control) return in;
    if (Clock::now() >= deadline) return in;
  }
}

template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

// --- the size of one message --------------------------------------------

struct SizeRow {
  const char* name;
  std::vector<std::size_t> fragments;  // payload size of each frame of the one message
  bool accepted;
};

void PrintTo(const SizeRow& row, std::ostream* os) { *os << row.name; }

class MessageSize : public ::testing::TestWithParam<SizeRow> {};

TEST_P(MessageSize, AcceptedUpToTheLimitAndEndsTheConnectionAbove) {
  const SizeRow& row = GetParam();
  std::size_t total = 0;
  for (auto n : row.fragments) total += n;
  // Noise with a known pattern, so a message cut short or reordered shows.
  std::string payload(total, '\0');
  for (std::size_t i = 0; i < total; ++i) payload[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  std::vector<std::string> frames;
  std::size_t at = 0;
  for (std::size_t k = 0; k < row.fragments.size(); ++k) {
    frames.push_back(frame(k == 0, k + 1 == row.fragments.size(), std::string_view(payload).substr(at, row.fragments[k])));
    at += row.fragments[k];
  }
  // When the message is accepted the test ends the connection itself.
  TinyService service("127.0.0.1", 0, "tok-123", std::move(frames));
  ASSERT_TRUE(service.ok());
  service.start();
  auto sock = open_websocket(plain_options("127.0.0.1", service.port()));
  ASSERT_TRUE(sock.has_value()) << sock.error().text;

  const Incoming in = next_message(**sock, 30s);
  if (row.accepted) {
    ASSERT_EQ(in.kind, Incoming::Kind::Binary) << in.error;
    ASSERT_EQ(in.data.size(), total);
    EXPECT_TRUE(std::equal(in.data.begin(), in.data.end(), payload.begin(),
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    (*sock)->close_without_code();
    auto after = service.finish(30s);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->sent);
    return;
  }
  ASSERT_EQ(in.kind, Incoming::Kind::Failed);
  EXPECT_FALSE(in.error.empty());
  // The connection stays ended, and the service was told why.
  EXPECT_EQ(next_message(**sock, 2s).kind, Incoming::Kind::Failed);
  auto after = service.finish(30s);
  ASSERT_TRUE(after.has_value()) << "the client kept the connection";
  EXPECT_TRUE(after->upgraded);
  EXPECT_TRUE(after->close_came);
  EXPECT_EQ(after->close_code, std::optional<std::uint16_t>(1009));
}

constexpr std::size_t kMax = kRelayMessageMax;

INSTANTIATE_TEST_SUITE_P(
    Rows, MessageSize,
    ::testing::Values(SizeRow{"ExactlyTheLimit", {kMax}, true},
                      SizeRow{"OneByteOver", {kMax + 1}, false},
                      SizeRow{"TheLimitInTwoFrames", {kMax / 2, kMax - kMax / 2}, true},
                      // Each frame alone is within the limit; the message is not.
                      SizeRow{"OverInTwoFrames", {kMax / 2 + 1, kMax / 2}, false},
                      SizeRow{"FarOver", {8 * kMax}, false}),
    row_name<SizeRow>);

// After the client closed because a message was too large, a service that
// never answers that close is given the close time-out; then the client
// drops the connection, and its reader learns at once that it is gone
// instead of at the session's silence limit. The service announces the
// message and sends nothing more, so nothing else ends the client's wait.
TEST(CloseReply, AServiceThatNeverAnswersTheCloseIsDroppedAfterTheBound) {
  constexpr auto kCloseTimeout = 1000ms;
  std::string announced = frame(true, true, std::string(kMax + 1, 'x'));
  announced.resize(announced.size() - (kMax + 1));  // the frame's head alone
  TinyService service("127.0.0.1", 0, "tok-123", {announced}, false);
  ASSERT_TRUE(service.ok());
  service.start();
  auto options = plain_options("127.0.0.1", service.port());
  options.close_timeout = kCloseTimeout;
  auto sock = open_websocket(options);
  ASSERT_TRUE(sock.has_value()) << sock.error().text;

  const Incoming in = next_message(**sock, 30s);
  EXPECT_EQ(in.kind, Incoming::Kind::Failed);
  auto after = service.finish(30s);
  ASSERT_TRUE(after.has_value()) << "the client kept the connection";
  EXPECT_TRUE(after->close_came);
  EXPECT_EQ(after->close_code, std::optional<std::uint16_t>(1009));
  ASSERT_TRUE(after->dropped_at.has_value()) << "the client kept the connection";
  EXPECT_LT(*after->dropped_at - after->close_at, kCloseTimeout + 5s);
}

// --- the connect time-out of each address -------------------------------

// Makes `name` resolve to `addresses`, in that order, for this process only:
// a mount namespace of its own with a hosts file laid over the system's.
::testing::AssertionResult resolve_name_to(const std::filesystem::path& dir, const std::string& name,
                                           const std::vector<std::string>& addresses) {
  if (::unshare(CLONE_NEWNS) != 0) return ::testing::AssertionFailure() << "unshare: " << std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return ::testing::AssertionFailure() << "mount private: " << std::strerror(errno);
  std::string hosts = "127.0.0.1 localhost\n";
  for (const auto& a : addresses) hosts += a + " " + name + "\n";
  const auto file = dir / "hosts";
  brisvane::testing::write_bytes(file, hosts);
  if (::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return ::testing::AssertionFailure() << "bind hosts: " << std::strerror(errno);
  // The order the client will see.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), "80", &hints, &res) != 0) return ::testing::AssertionFailure() << "no address";
  std::vector<std::string> got;
  for (auto* p = res; p; p = p->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, text, sizeof text);
    got.emplace_back(text);
  }
  ::freeaddrinfo(res);
  if (got != addresses) return ::testing::AssertionFailure() << "resolved in another order";
  return ::testing::AssertionSuccess();
}

// An address that takes no connection: a listener whose one-place queue is
// already full drops every further connect attempt without an answer.
struct SilentAddress {
  Fd listener;
  Fd filler;
  Fd probe;
};

::testing::AssertionResult make_silent(const std::string& ip, std::uint16_t port, SilentAddress& out) {
  auto l = listen_on(ip, port, 0);
  if (!l) return ::testing::AssertionFailure() << ip << ":" << port << " taken";
  out.listener = std::move(*l);
  const auto a = v4(ip, port);
  auto attempt = [&](Fd& fd, int wait_ms) {
    fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    pollfd p{fd.get(), POLLOUT, 0};
    return ::poll(&p, 1, wait_ms) == 1;
  };
  if (!attempt(out.filler, 10000)) return ::testing::AssertionFailure() << "the queue's one place stayed free";
  // The address is silent once a further connect gets no answer.
  if (attempt(out.probe, 1000)) return ::testing::AssertionFailure() << "a full queue still answered";
  return ::testing::AssertionSuccess();
}

struct ConnectRow {
  const char* name;
  std::vector<bool> silent;  // per address, in the order they resolve
};

void PrintTo(const ConnectRow& row, std::ostream* os) { *os << row.name; }

class PerAddressTimeout : public ::testing::TestWithParam<ConnectRow> {};

TEST_P(PerAddressTimeout, EachSilentAddressIsGivenUpAfterItsOwnTimeout) {
  const ConnectRow& row = GetParam();
  constexpr auto kTimeout = 2000ms;
  // Every address on one port; the first free port that all can bind.
  std::vector<std::string> ips;
  for (std::size_t i = 0; i < row.silent.size(); ++i) ips.push_back("127.0.0." + std::to_string(20 + i));
  std::optional<TinyService> service;
  std::vector<SilentAddress> silent(row.silent.size());
  std::uint16_t port = 0;
  for (int tries = 0; tries < 20 && port == 0; ++tries) {
    auto first = listen_on(ips[0], 0, 1);
    ASSERT_TRUE(first.has_value());
    const std::uint16_t p = port_of(*first);
    first->reset();
    bool all = true;
    service.reset();
    silent.clear();
    silent.resize(row.silent.size());
    for (std::size_t i = 0; i < ips.size() && all; ++i) {
      if (row.silent[i]) {
        auto st = make_silent(ips[i], p, silent[i]);
        if (!st) {
          // A port another test holds on this address: try another; any
          // other failure means the address cannot be made silent here.
          if (std::string(st.message()).find(" taken") == std::string::npos) FAIL() << st.message();
          all = false;
        }
      } else {
        service.emplace(ips[i], p, "tok-123", std::vector<std::string>{});
        all = service->ok();
      }
    }
    if (all) port = p;
  }
  ASSERT_NE(port, 0) << "no port free on every address";

  testing::TempDir dir;
  ASSERT_TRUE(resolve_name_to(dir.path(), "relay.test", ips));
  if (service) service->start();

  auto options = plain_options("relay.test", port);
  options.connect_timeout = kTimeout;
  const auto start = Clock::now();
  auto sock = open_websocket(options);
  const auto took = Clock::now() - start;

  std::size_t silent_before = 0;
  bool answers = false;
  for (bool s : row.silent) {
    if (!s) {
      answers = true;
      break;
    }
    ++silent_before;
  }
  // Every silent address before the answering one cost one time-out; then
  // the next address is tried.
  EXPECT_GE(took, silent_before * kTimeout);
  EXPECT_LT(took, silent_before * kTimeout + 8s) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  if (answers) {
    ASSERT_TRUE(sock.has_value()) << sock.error().text;
    (*sock)->close_without_code();
    auto after = service->finish(30s);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->upgraded);
  } else {
    ASSERT_FALSE(sock.has_value());
    EXPECT_NE(sock.error().text.find("connecting to the relay"), std::string::npos) << sock.error().text;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PerAddressTimeout,
                         ::testing::Values(ConnectRow{"SilentThenAnswering", {true, false}},
                                           ConnectRow{"TwoSilentThenAnswering", {true, true, false}},
                                           ConnectRow{"AllSilent", {true, true}}),
                         row_name<ConnectRow>);

}  // namespace
}  // namespace brisvane::relay_net
