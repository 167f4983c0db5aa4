// Engines that transfer to each other over real sockets on 127.0.0.1: each
// node has its own data folder, download folder and accept loop on a
// listener of its own. Run inside scripts/in-netns.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "net/netutil.hpp"
#include "engine/lan_receiver.hpp"
#include "engine/send.hpp"
#include "support/event_recorder.hpp"
#include "support/temp_dir.hpp"
#include "lib/hex.hpp"
#include "lib/random.hpp"
#include "paths.hpp"
#include "proto/transfer.hpp"

namespace brisvane::testing {

using namespace std::chrono_literals;

inline constexpr const char* kKey = "correct-horse-battery";

inline UniqueFd listen_loopback(int backlog = 128) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = 0;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

// A plain client connection to 127.0.0.1:port.
inline UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  return fd;
}

// The same from another loopback address (127.0.0.0/8 all reach lo), so
// that one test can play several source hosts.
inline UniqueFd connect_loopback_from(std::uint16_t port, const char* source) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, source, &from.sin_addr), 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  return fd;
}

inline bool send_raw(int fd, ByteSpan data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// What the other end did after we wrote: answered a byte, closed, or nothing
// within the time.
struct Answer {
  enum Kind { Byte, Closed, Silent } kind = Silent;
  std::uint8_t byte = 0;
};
inline Answer read_answer(int fd, std::chrono::milliseconds timeout = 10s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
  std::uint8_t b = 0;
  const ssize_t n = ::recv(fd, &b, 1, 0);
  if (n == 1) return {Answer::Byte, b};
  return {Answer::Closed, 0};
}

class Node {
 public:
  explicit Node(std::string name, std::string key = kKey, ReceiverLimits limits = {},
                bool listen = true)
      : name_(std::move(name)) {
    engine = engine_new(tmp / "data", recorder.callback());
    EXPECT_TRUE(update_settings(*engine, [&](Settings& s) {
      s.device_name = name_;
      s.download_folder = downloads().native();
    }));
    if (!key.empty()) {
      EXPECT_TRUE(set_key_blocking(*engine, key));
    }
    recorder.clear();
    if (listen) start(limits);
  }
  ~Node() {
    if (accept_.joinable()) {
      accept_.request_stop();
      accept_.join();
    }
    // Let the receive threads end and drop their references first.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((engine->active_receives.load() != 0 || engine.use_count() > 1) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(engine->active_receives.load(), 0u);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  void start(ReceiverLimits limits) {
    listener_ = listen_loopback();
    port = local_port(listener_.get()).value();
    accept_ = std::jthread([e = engine, fd = listener_.get(), limits](std::stop_token stop) {
      tcp_accept_loop(e, fd, limits, stop);
    });
  }

  std::string id() const { return settings_snapshot(*engine).device_id; }
  const std::string& name() const { return name_; }
  std::filesystem::path downloads() const { return tmp / "Downloads"; }
  Peer as_peer(std::string platform = "linux") const {
    return Peer{id(), name_, std::move(platform), "127.0.0.1", port};
  }
  // Adds `peer` to this node's paired devices.
  void add_peer(const Peer& peer) {
    EXPECT_TRUE(update_settings(*engine, [&](Settings& s) { s.peers.push_back(peer); }));
  }
  std::shared_ptr<const Keys> keys() const { return engine_keys(*engine); }

  TempDir tmp;
  Recorder recorder;
  std::shared_ptr<Engine> engine;
  std::uint16_t port = 0;

 private:
  std::string name_;
  UniqueFd listener_;
  std::jthread accept_;
};

// Pairs both ways; `platform` is how `a` sees `b`.
inline void pair(Node& a, Node& b, std::string platform = "linux") {
  a.add_peer(b.as_peer(std::move(platform)));
  b.add_peer(a.as_peer("linux"));
}

// A whole stream as a sender would write it, for tests that speak the wire
// themselves.
inline Bytes make_stream(const Keys& keys, Header h, ByteSpan content) {
  h.size = content.size();
  MemorySource src(content);
  MemorySink sink;
  EXPECT_TRUE(write_transfer(keys, h, src, sink));
  return sink.data;
}

inline Header stream_header(std::string type, std::string from = "unpaired-id",
                            std::string from_name = "Stranger") {
  Header h;
  h.type = std::move(type);
  h.from = std::move(from);
  h.from_name = std::move(from_name);
  h.ts = now_ms();
  h.iv = hex_lower(random_bytes16());
  return h;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace brisvane::testing
