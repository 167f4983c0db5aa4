// A peer on 127.0.0.1 that plays a slow or silent service at the pace a test
// sets: it takes one connection at a time and hands it to `serve`, which
// paces itself with `pause` and `until_closed`. Closing the peer wakes
// those waits and shuts the listener and the connection down, so a blocked
// accept, read or write ends too.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/unique_fd.hpp"
#include "net/netutil.hpp"

namespace brisvane::testing {

class LoopbackPeer {
 public:
  // `serve` gets each connection and returns when done with it.
  // `receive_buffer`, when not zero, is the listener's SO_RCVBUF, so that a
  // peer that reads slowly or not at all fills what lies between early.
  explicit LoopbackPeer(std::function<void(int fd, LoopbackPeer& peer)> serve, int receive_buffer = 0)
      : serve_(std::move(serve)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receive_buffer > 0)
      ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 8) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = local_port(listener_.get()).value();
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackPeer() {
    {
      std::lock_guard lk(m_);
      closing_ = true;
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends a waiting accept
    thread_.join();
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits `d`; true when the peer is being closed (serve should return).
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, d, [&] { return closing_; });
  }
  // Holds the connection, silent, until the peer is closed.
  void until_closed() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return closing_; });
  }

 private:
  void run() {
    for (;;) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      {
        std::lock_guard lk(m_);
        if (closing_) return;
        conn_ = conn.get();
      }
      serve_(conn.get(), *this);
      // Forgotten before it is closed, so the destructor never shuts down
      // a descriptor number that has been handed out again.
      std::lock_guard lk(m_);
      conn_ = -1;
      if (closing_) return;
    }
  }

  std::function<void(int, LoopbackPeer&)> serve_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  bool closing_ = false;
  int conn_ = -1;
  std::thread thread_;
};

}  // namespace brisvane::testing
