// The relay's WebSocket client on Boost.Beast. This is the only file that
// includes Beast or Asio: it is slow to compile, so it sits in a library
// target of its own and nothing else sees these headers.
//
// How the connection is driven: one io_context per connection, run by the
// caller's thread only while it waits for something. One read is kept
// pending across calls to receive(); a read that completes while a message
// is being written is kept and handed out by the next receive(). Pings and
// pongs never complete a read (Beast answers pings itself), so a control
// callback counts them as activity. After the handshake the stream has no
// expiry: a time-out there would close the socket from under the pending
// read, and a quiet link is not a broken one. Writes are bounded by their
// own deadline instead, and so is the wait for the service's reply to a
// close this side started.
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <memory>
#include <optional>
#include <string>

#include "relay/websocket.hpp"

namespace brisvane {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

IoError lost(std::string_view what, const beast::error_code& ec) {
  return IoError{IoKind::Other, std::string(what) + ": " + ec.message()};
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Both kinds of stream share everything but the TLS step.
template <class Ws>
class BeastSocket final : public FrameSocket {
 public:
  explicit BeastSocket(const WebSocketOptions& options)
    requires std::same_as<Ws, PlainWs>
      : write_timeout_(options.write_timeout), close_timeout_(options.close_timeout), ws_(ioc_) {}
  BeastSocket(const WebSocketOptions& options, std::unique_ptr<ssl::context> ctx)
    requires std::same_as<Ws, TlsWs>
      : write_timeout_(options.write_timeout),
        close_timeout_(options.close_timeout),
        ctx_(std::move(ctx)),
        ws_(ioc_, *ctx_) {}

  Ws& ws() { return ws_; }
  net::io_context& ioc() { return ioc_; }

  // Runs the context until `done` or `deadline`; false when the deadline
  // came first.
  bool run_until(const bool& done, Clock::time_point deadline) {
    while (!done) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one_for(deadline - now);
    }
    return true;
  }

  void after_handshake() {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      ++control_frames_;
      if (kind == websocket::frame_type::close) close_seen_ = true;
    });
  }

  Status send_binary(ByteSpan data) override {
    ws_.binary(true);
    return write(net::buffer(data.data(), data.size()));
  }

  Status send_text(std::string_view text) override {
    ws_.text(true);
    return write(net::buffer(text.data(), text.size()));
  }

  Incoming receive(std::chrono::milliseconds timeout) override {
    if (broken_) {
      // A write broke the connection; the close message the service sent
      // before it went away may still be on its way in, and it, not the
      // broken write, says how the session ended.
      if (read_pending_ && !read_done_) (void)wait_read(Clock::now() + timeout);
      if (close_seen_) return closed();
      return failed("the connection is closed");
    }
    start_read();
    const unsigned controls_before = control_frames_;
    if (!wait_read(Clock::now() + timeout)) {
      Incoming in;
      in.kind = control_frames_ != controls_before ? Incoming::Kind::Control : Incoming::Kind::Nothing;
      return in;
    }
    read_pending_ = false;
    read_done_ = false;
    Incoming in;
    if (read_ec_) {
      broken_ = true;
      // Once the close message was read its code is the outcome, also when
      // the reply to it could not be written because the service dropped
      // the connection right after sending it.
      if (close_seen_ || read_ec_ == websocket::error::closed) return closed();
      return failed(read_ec_.message());
    }
    auto data = buffer_.data();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    in.data.assign(p, p + data.size());
    buffer_.consume(buffer_.size());
    in.kind = read_binary_ ? Incoming::Kind::Binary : Incoming::Kind::Text;
    return in;
  }

  void close_without_code() override {
    if (broken_) return;
    broken_ = true;
    bool done = false;
    ws_.async_close(websocket::close_reason(websocket::close_code::none),
                    [&done](const beast::error_code&) { done = true; });
    // The close goes out at once; waiting for the service's answer is only a
    // courtesy, so it is short.
    (void)run_until(done, Clock::now() + std::min(close_timeout_, std::chrono::milliseconds(500)));
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  Incoming closed() {
    Incoming in;
    in.kind = Incoming::Kind::Closed;
    const auto code = ws_.reason().code;
    if (code != websocket::close_code::none) in.close_code = static_cast<std::uint16_t>(code);
    return in;
  }

  static Incoming failed(std::string text) {
    Incoming in;
    in.kind = Incoming::Kind::Failed;
    in.error = std::move(text);
    return in;
  }

  // Runs the context until the pending read completes or `deadline`; false
  // when the deadline came first. A close the stream started itself (Beast
  // answers a message above the limit or a broken frame with a close
  // message, then waits for the service's reply before it ends the read)
  // gets close_timeout_ for that reply: then the connection is dropped,
  // which ends the read at once.
  bool wait_read(Clock::time_point deadline) {
    while (!read_done_) {
      const auto now = Clock::now();
      if (!closing_since_ && !ws_.is_open()) closing_since_ = now;
      auto until = deadline;
      if (closing_since_ && !dropped_) {
        const auto drop_at = *closing_since_ + close_timeout_;
        if (now >= drop_at) {
          dropped_ = true;
          beast::error_code ignored;
          beast::get_lowest_layer(ws_).socket().close(ignored);
          continue;
        }
        until = std::min(until, drop_at);
      }
      if (now >= deadline) return false;
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one_for(until - now);
    }
    return true;
  }

  void start_read() {
    if (read_pending_) return;
    read_pending_ = true;
    read_done_ = false;
    ws_.async_read(buffer_, [this](const beast::error_code& ec, std::size_t) {
      read_ec_ = ec;
      read_binary_ = ws_.got_binary();
      read_done_ = true;
    });
  }

  template <class Buffer>
  Status write(const Buffer& buffer) {
    if (broken_) return std::unexpected(IoError{IoKind::NotConnected, "the connection is closed"});
    bool done = false;
    beast::error_code ec;
    ws_.async_write(buffer, [&](const beast::error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!run_until(done, Clock::now() + write_timeout_)) {
      broken_ = true;
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      // Let the cancelled operations finish before anything is destroyed.
      (void)run_until(done, Clock::now() + std::chrono::seconds(5));
      return std::unexpected(IoError{IoKind::TimedOut, "writing to the relay timed out"});
    }
    if (ec) {
      broken_ = true;
      return std::unexpected(lost("writing to the relay failed", ec));
    }
    return {};
  }

 public:
  ~BeastSocket() override {
    // Cancel whatever is pending and let its handler run while `this` lives.
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    if (read_pending_ && !read_done_) (void)run_until(read_done_, Clock::now() + std::chrono::seconds(5));
  }

 private:
  std::chrono::milliseconds write_timeout_;
  std::chrono::milliseconds close_timeout_;
  std::unique_ptr<ssl::context> ctx_;  // TLS only; outlives the stream
  net::io_context ioc_;
  Ws ws_;
  beast::flat_buffer buffer_;
  bool read_pending_ = false;
  bool read_done_ = false;
  bool read_binary_ = false;
  beast::error_code read_ec_;
  bool broken_ = false;
  bool close_seen_ = false;  // the service's close message was read
  // When the stream was first seen closing, and whether the connection was
  // then dropped for want of the service's reply.
  std::optional<Clock::time_point> closing_since_;
  bool dropped_ = false;
  unsigned control_frames_ = 0;
};

template <class Ws, class Stream>
Status connect_tcp(net::io_context& ioc, Stream& lowest, const WebSocketOptions& options, BeastSocket<Ws>& sock) {
  tcp::resolver resolver(ioc);
  bool done = false;
  beast::error_code ec;
  tcp::resolver::results_type results;
  resolver.async_resolve(options.host, std::to_string(options.port),
                         [&](const beast::error_code& e, tcp::resolver::results_type r) {
                           ec = e;
                           results = std::move(r);
                           done = true;
                         });
  if (!sock.run_until(done, Clock::now() + options.connect_timeout)) {
    resolver.cancel();
    (void)sock.run_until(done, Clock::now() + std::chrono::seconds(5));
    return std::unexpected(IoError{IoKind::TimedOut, "looking up the relay's address timed out"});
  }
  if (ec) return std::unexpected(lost("looking up the relay's address failed", ec));

  // Each address in turn, each with its own connect time-out.
  beast::error_code last = net::error::host_not_found;
  for (const auto& entry : results) {
    done = false;
    lowest.expires_after(options.connect_timeout);
    lowest.async_connect(entry.endpoint(), [&](const beast::error_code& e) {
      ec = e;
      done = true;
    });
    // The stream's expiry ends the attempt; the deadline here only guards it.
    if (!sock.run_until(done, Clock::now() + options.connect_timeout + std::chrono::seconds(5)))
      return std::unexpected(IoError{IoKind::TimedOut, "connecting to the relay timed out"});
    if (!ec) {
      beast::error_code ignored;
      lowest.socket().set_option(tcp::no_delay(true), ignored);  // only a matter of speed
      return {};
    }
    last = ec;
    beast::error_code ignored;
    lowest.socket().close(ignored);
  }
  return std::unexpected(lost("connecting to the relay failed", last));
}

template <class Ws>
void prepare(Ws& ws, const std::string& token) {
  ws.read_message_max(kRelayMessageMax);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer " + token);
    req.set(beast::http::field::user_agent, "Brisvane");
  }));
}

template <class Ws>
Status handshake(BeastSocket<Ws>& sock, const WebSocketOptions& url) {
  bool done = false;
  beast::error_code ec;
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.explicit_port) host += ":" + std::to_string(url.port);
  const std::string& target = url.target;
  sock.ws().async_handshake(host, target, [&](const beast::error_code& e) {
    ec = e;
    done = true;
  });
  // The stream's expiry ends the handshake; the deadline here only guards it.
  if (!sock.run_until(done, Clock::now() + url.handshake_timeout + std::chrono::seconds(5)))
    return std::unexpected(IoError{IoKind::TimedOut, "the relay's WebSocket handshake timed out"});
  if (ec) return std::unexpected(lost("the relay's WebSocket handshake failed", ec));
  return {};
}

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

Result<std::unique_ptr<FrameSocket>> open_plain(const WebSocketOptions& options) {
  auto sock = std::make_unique<BeastSocket<PlainWs>>(options);
  auto& lowest = beast::get_lowest_layer(sock->ws());
  if (auto st = connect_tcp(sock->ioc(), lowest, options, *sock); !st) return std::unexpected(st.error());
  prepare(sock->ws(), options.token);
  lowest.expires_after(options.handshake_timeout);
  if (auto st = handshake(*sock, options); !st) return std::unexpected(st.error());
  sock->after_handshake();
  return std::unique_ptr<FrameSocket>(std::move(sock));
}

Result<std::unique_ptr<FrameSocket>> open_tls(const WebSocketOptions& options) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (!ec) {
    if (options.ca_file)
      ctx->load_verify_file(options.ca_file->string(), ec);
    else
      ctx->set_default_verify_paths(ec);
  }
  if (ec) return std::unexpected(lost("loading the trusted certificates failed", ec));
  // Chain and host name (or IP address) are both checked.
  ctx->set_verify_callback(ssl::host_name_verification(options.host), ec);
  if (ec) return std::unexpected(lost("setting up TLS failed", ec));

  auto sock = std::make_unique<BeastSocket<TlsWs>>(options, std::move(ctx));
  auto& lowest = beast::get_lowest_layer(sock->ws());
  if (auto st = connect_tcp(sock->ioc(), lowest, options, *sock); !st) return std::unexpected(st.error());
  prepare(sock->ws(), options.token);
  lowest.expires_after(options.handshake_timeout);
  auto& tls = sock->ws().next_layer();
  if (!is_ip_literal(options.host) && !SSL_set_tlsext_host_name(tls.native_handle(), options.host.c_str()))
    return std::unexpected(IoError{IoKind::Other, "setting up TLS failed"});
  bool done = false;
  tls.async_handshake(ssl::stream_base::client, [&](const beast::error_code& e) {
    ec = e;
    done = true;
  });
  if (!sock->run_until(done, Clock::now() + options.handshake_timeout + std::chrono::seconds(5)))
    return std::unexpected(IoError{IoKind::TimedOut, "the TLS handshake with the relay timed out"});
  if (ec) return std::unexpected(lost("the TLS handshake with the relay failed", ec));
  if (auto st = handshake(*sock, options); !st) return std::unexpected(st.error());
  sock->after_handshake();
  return std::unique_ptr<FrameSocket>(std::move(sock));
}

}  // namespace

Result<std::unique_ptr<FrameSocket>> open_websocket(const WebSocketOptions& options) {
  return options.tls ? open_tls(options) : open_plain(options);
}

}  // namespace brisvane
