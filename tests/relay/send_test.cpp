// The relay route of a send: the checks before anything is built, the size
// limit, and what each answer of the service or the recipient gives.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <vector>

#include "fakes.hpp"
#include "lib/http.hpp"
#include "net/netutil.hpp"
#include "paths.hpp"
#include "proto/transfer.hpp"
#include "relay/relay_receive.hpp"
#include "support/loopback_peer.hpp"

namespace brisvane::relay_test {
namespace {

constexpr std::string_view kPeer = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// A send's result as one comparable text.
std::string shown(const SendResult& r) {
  if (!r) return "error: " + r.error();
  return r->waiting ? "waiting" : "delivered";
}

class Send : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    keys_ = engine_keys(*engine_);
    client_.env = env();
    client_.env.timings.ack_wait = 20ms;  // only ever waited out in full
    client_.env.http = [this](const HttpRequest& r) -> Result<HttpResponse> {
      requests.push_back(r);
      uploads.push_back(r.body_view.size());
      if (on_upload) on_upload();
      if (answers.empty()) return fail(IoKind::ConnectionReset, "reset");
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
  }

  void connect(std::uint64_t blob_max = 1048576) {
    client_.set_link(RelayLink{std::make_shared<OutQueue>(), "http://127.0.0.1:9", "tok", 4096, blob_max});
  }
  void present() { engine_->relay_present.lock()->insert(std::string(kPeer)); }

  // Sends `size` bytes as a file (or a stream of `type`) to `peer`.
  std::string send(std::uint64_t size, Peer peer = Peer{std::string(kPeer), "laptop", "linux", "", 0},
                   std::string type = "file") {
    // A send past the limit is refused before its content is read, so a
    // huge one needs no content here.
    std::string content(size <= 16 * 1048576 ? size : 0, 'x');
    MemorySource source(as_bytes(content));
    header_ = Header{};
    header_.type = std::move(type);
    header_.from = settings_snapshot(*engine_).device_id;
    header_.from_name = "desk";
    header_.name = "f.bin";
    return shown(client_.send(*engine_, *keys_, peer, header_, source, size, {}));
  }

  // The stream length of a file of `size` bytes, as the route builds it.
  std::uint64_t stream_size(std::uint64_t size) {
    Header h;
    h.type = "file";
    h.from = settings_snapshot(*engine_).device_id;
    h.from_name = "desk";
    h.name = "f.bin";
    h.size = size;
    h.iv = std::string(32, '0');
    h.ts = now_ms();
    return serialize_header(h).size() + size + kStreamFraming;
  }

  std::shared_ptr<const Keys> keys_;
  Header header_;
  std::vector<std::size_t> uploads;
  std::function<void()> on_upload;
};

TEST_F(Send, WithoutASessionOrAUsableIdNothingIsBuilt) {
  EXPECT_EQ(send(10), "error: Brisvane Remote is not connected");
  connect();
  EXPECT_EQ(send(10, Peer{"not-an-id", "laptop", "linux", "", 0}),
            "error: That device cannot be reached through Brisvane Remote");
  EXPECT_TRUE(requests.empty());
}

TEST_F(Send, TheBlobLimitIsInclusiveAndNamedWhenPassed) {
  connect(1048576);
  answers.push_back(status_answer(200));
  // Sizes near the limit have seven digits, as 1000000 does.
  const std::uint64_t fits = 1048576 - (stream_size(1000000) - 1000000);
  ASSERT_EQ(stream_size(fits), 1048576u);
  EXPECT_EQ(send(fits), "waiting");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0], kSealIvSize + 1048576);

  EXPECT_EQ(send(fits + 1),
            "error: too large for Brisvane Remote (up to 1.0 MB). Connect to the same network or Tailscale");
  EXPECT_EQ(uploads.size(), 1u);

  // The largest limit the service may give, named as people read it.
  client_.clear_link();
  connect(536870912);
  EXPECT_EQ(send(536870912),
            "error: too large for Brisvane Remote (up to 512.0 MB). Connect to the same network or Tailscale");
  EXPECT_EQ(uploads.size(), 1u);
}

TEST_F(Send, BlobRouteOutcomes) {
  struct Case {
    std::string why;
    bool recipient_present;
    std::optional<Result<HttpResponse>> answer;  // none: no answer at all
    std::optional<bool> ack;                     // the recipient's answer during the wait
    std::string want;
    std::string type = "file";
  } cases[] = {
      {"stored, recipient away", false, status_answer(201), std::nullopt, "waiting"},
      {"stored, recipient present, acknowledged", true, status_answer(200), true, "delivered"},
      {"stored, recipient present, rejected", true, status_answer(200), false,
       "error: laptop rejected the transfer (different sync key or clock?)"},
      {"stored, recipient present, no answer", true, status_answer(200), std::nullopt, "waiting"},
      {"no answer to the upload", false, std::nullopt, std::nullopt,
       "error: Lost the connection to Brisvane Remote"},
      {"connection refused", false, Result<HttpResponse>(fail(IoKind::ConnectionRefused, "refused")),
       std::nullopt, "error: Lost the connection to Brisvane Remote"},
      {"upload fell silent", false,
       Result<HttpResponse>(fail(IoKind::Stalled, "HTTP request failed: the connection went silent")),
       std::nullopt, "error: Lost the connection to Brisvane Remote"},
      {"upload below the pace floor", false,
       Result<HttpResponse>(fail(IoKind::TimedOut, "HTTP request failed: the transfer was too slow")),
       std::nullopt,
       "error: Brisvane Remote took too long to take the file (the connection is too slow for its size)"},
      {"clip upload below the pace floor", false,
       Result<HttpResponse>(fail(IoKind::TimedOut, "HTTP request failed: the transfer was too slow")),
       std::nullopt,
       "error: Brisvane Remote took too long to take the clip (the connection is too slow for its size)",
       "clip"},
      {"400", false, status_answer(400), std::nullopt,
       "error: laptop has not used Brisvane Remote yet"},
  };
  const auto peer = parse_uuid_bytes(kPeer).value();
  for (Case& c : cases) {
    client_.clear_link();
    connect();
    engine_->relay_present.lock()->clear();
    if (c.recipient_present) present();
    answers.clear();
    if (c.answer) answers.push_back(*c.answer);
    on_upload = [&] {
      if (c.ack) {
        EXPECT_TRUE(client_.complete_ack(header_.iv, peer, *c.ack)) << c.why;
      }
    };
    // Larger than the inline limit: always a blob.
    EXPECT_EQ(send(5000, Peer{std::string(kPeer), "laptop", "linux", "", 0}, c.type), c.want) << c.why;
    EXPECT_EQ(requests.back().method, "POST") << c.why;
    EXPECT_EQ(requests.back().url, "http://127.0.0.1:9/v1/blobs?to=" + std::string(kPeer)) << c.why;
  }
}

// Through the real HTTP agent, against a listener on loopback that takes
// every connection and never answers: an upload cut by its deadline says
// that the service took too long, while a connection that could not be made
// in time (here its TLS handshake is never answered) is a lost one.
TEST_F(Send, AnUploadCutByItsDeadlineIsToldApartFromAConnectThatTimedOut) {
  auto listener = listen_tcp(0);
  ASSERT_TRUE(listener);
  const std::uint16_t port = local_port(listener->get()).value();
  client_.env.http = [](const HttpRequest& r) { return http_request(r); };
  client_.env.ca_file.reset();
  struct Case {
    std::string why;
    std::string scheme;
    std::string want;
  } cases[] = {
      {"the TLS handshake runs out of the connect time", "https",
       "error: Lost the connection to Brisvane Remote"},
      {"connected, the blob's deadline runs out", "http",
       "error: Brisvane Remote took too long to take the file (the connection is too slow for its size)"},
  };
  for (const Case& c : cases) {
    // The connect time is the shorter one where the handshake is what runs
    // out, the deadline where the (loopback) connect is made at once.
    const bool handshake = c.scheme == "https";
    client_.env.timings.connect_timeout = handshake ? 300ms : 10000ms;
    client_.env.timings.blob_deadline_base = handshake ? 60000ms : 2000ms;
    client_.env.timings.blob_deadline_unit = 0ms;
    client_.clear_link();
    const std::string base = c.scheme + "://127.0.0.1:" + std::to_string(port);
    client_.set_link(RelayLink{std::make_shared<OutQueue>(), base, "tok", 4096, 1048576});
    EXPECT_EQ(send(5000), c.want) << c.why;
  }
}

// A service that reads what it is sent at the pace the test sets: `chunk`
// bytes at a time with `pause` between reads, or, with a zero chunk,
// nothing at all (it accepts and never reads or answers, as a service
// behind a dropped network seems to). Its receive buffer is small (64 KiB),
// so a large upload fills what lies between at once.
std::function<void(int, testing::LoopbackPeer&)> read_at_pace(std::size_t chunk, std::chrono::milliseconds pause) {
  return [chunk, pause](int fd, testing::LoopbackPeer& peer) {
    if (chunk == 0) {
      peer.until_closed();
      return;
    }
    std::vector<char> buf(chunk);
    // Until the client gives up (and closes), or the test is over.
    while (::recv(fd, buf.data(), buf.size(), 0) > 0 && !peer.pause(pause)) {
    }
  };
}

// Through the real HTTP agent: an upload whose connection falls silent says
// the connection was lost, wherever the silence begins; one that the service
// takes, but more slowly than the pace floor, says it took too long. The
// blob's deadline (a minute here) is never reached.
TEST_F(Send, AnUploadThatFallsSilentIsALostConnectionAndASlowOneTookTooLong) {
  client_.env.http = [](const HttpRequest& r) { return http_request(r); };
  client_.env.ca_file.reset();
  client_.env.timings.blob_deadline_unit = 0ms;
  constexpr const char* kLost = "error: Lost the connection to Brisvane Remote";
  constexpr const char* kTooLong =
      "error: Brisvane Remote took too long to take the file (the connection is too slow for its size)";
  struct Case {
    std::string why;
    std::size_t chunk;  // what the service reads at a time; 0: nothing
    std::chrono::milliseconds pause;
    std::uint64_t size;  // of the file sent
    std::chrono::milliseconds window;  // of the pace floor; 0: no floor
    std::chrono::milliseconds stall;
    std::string want;
    std::chrono::milliseconds deadline = 60000ms;  // of the blob
  } cases[] = {
      // The socket buffers take the first part; nothing moves after that.
      // The floor's window (long enough for a busy machine to make the
      // connection and fill the buffers within it) runs out in the silence.
      {"never read, half-way through, with the pace floor", 0, 0ms, 8 * 1048576, 2000ms, 1000ms, kLost},
      {"never read, half-way through, by the stall time alone", 0, 0ms, 8 * 1048576, 0ms, 1000ms, kLost},
      // The whole blob is sent; the answer never comes.
      {"never answered after the whole upload", 0, 0ms, 5000, 2000ms, 1000ms, kLost},
      // The deadline a little over the stall time, counted from before the
      // connect, comes first when the connect took a while (a SYN sent
      // again): nothing has moved since the connection went silent.
      {"never answered, the deadline before the stall time", 0, 0ms, 5000, 0ms, 4000ms, kLost, 3000ms},
      // 16 KiB every 20 ms at most, where the floor asks for all of the rest
      // within a second; bytes move in every part of it, far more often than
      // the stall time.
      {"read slowly, below the pace floor", 16384, 20ms, 8 * 1048576, 1000ms, 10000ms, kTooLong},
      // Small enough for the socket buffers to take all of it at once (on
      // loopback the sender's grows to megabytes): the rest of the upload
      // is the buffers draining as the service reads, far longer than the
      // stall time; bytes move all along.
      {"all in the buffers at once, read slowly, below the pace floor", 16384, 20ms, 2 * 1048576, 1000ms, 1000ms,
       kTooLong},
      {"all in the buffers at once, read slowly, cut by the deadline", 8192, 20ms, 2 * 1048576, 0ms, 3000ms, kTooLong,
       2500ms},
  };
  for (const Case& c : cases) {
    testing::LoopbackPeer service(read_at_pace(c.chunk, c.pause), 65536);
    client_.env.timings.blob_rate_window = c.window;
    client_.env.timings.blob_rate_floor_bytes = UINT64_MAX;
    client_.env.timings.io_timeout = c.stall;
    client_.env.timings.blob_deadline_base = c.deadline;
    client_.clear_link();
    client_.set_link(RelayLink{std::make_shared<OutQueue>(), service.base(), "tok", 4096, 64 * 1048576});
    EXPECT_EQ(send(c.size), c.want) << c.why;
  }
}

}  // namespace
}  // namespace brisvane::relay_test
