// Fakes for the relay's unit tests: a clock that moves only when the code
// sleeps or waits for a message, scripted HTTP answers and an in-memory
// WebSocket, all tied to one engine on a temporary data directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "relay/client.hpp"
#include "relay/frame_socket.hpp"
#include "support/event_recorder.hpp"
#include "support/temp_dir.hpp"

namespace brisvane::relay_test {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Two keys that differ only in their first group, so a test can switch the engine from one valid
// key to another.
inline constexpr std::string_view kLongKey = "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345";
inline constexpr std::string_view kOtherLongKey = "ZZZZ-EFGH-JKLM-NPQR-STUV-WXYZ-2345";

// Time as the code under test sees it: both clocks move together.
struct FakeTime {
  ManualClock mono;
  // Wall time in milliseconds, starting from a fixed value so tests that build hello timestamps
  // get the same numbers on every run.
  std::uint64_t wall = 1'700'000'000'000;

  // Moves both clocks by the same amount, so wall time and monotonic time never drift apart. A
  // sleep of 1500ms adds 1500 to wall and 1500ms to mono.
  void advance(milliseconds d) {
    mono.advance(d);
    wall += static_cast<std::uint64_t>(d.count());
  }
};

// One scripted message, delivered once the fake clock reaches `at` (ms after
// the socket was opened).
struct Scripted {
  // Measured from the socket's own opening on the monotonic clock, not from the start of the test.
  // A script must be in nondecreasing order, because receive only ever looks at its front.
  milliseconds at{0};
  Incoming message;
};

class FakeSocket final : public FrameSocket {
 public:
  // Recording the opening time here makes every script time relative to when this socket was
  // created.
  FakeSocket(FakeTime& time, std::deque<Scripted> script) : time_(time), script_(std::move(script)) {
    opened_ = time_.mono.now();
  }

  // With fail_sends set, nothing is recorded and the call returns a connection reset, which lets a
  // test force a write failure.
  Status send_binary(ByteSpan data) override {
    if (fail_sends) return fail(IoKind::ConnectionReset, "reset");
    binaries.emplace_back(data.begin(), data.end());
    return {};
  }
  // Besides the text, it stores the time since opening, so tests can check when each keep-alive
  // went out.
  Status send_text(std::string_view text) override {
    if (fail_sends) return fail(IoKind::ConnectionReset, "reset");
    texts.emplace_back(text);
    text_times.push_back(time_.mono.now() - opened_);
    return {};
  }
  // If the front message is due, it is handed over without moving the clock. Otherwise the clock
  // moves by the smaller of the timeout and the gap to the next message, on_idle runs, and Nothing
  // is returned. Example: at 900ms with a 250ms timeout and the next message at 1000ms, the step
  // is 100ms and the next call delivers it. With an empty script, each call advances by the whole
  // timeout, so silence passes quickly.
  Incoming receive(milliseconds timeout) override {
    const auto now = time_.mono.now() - opened_;
    if (!script_.empty() && script_.front().at <= now) {
      Incoming in = std::move(script_.front().message);
      script_.pop_front();
      return in;
    }
    auto step = timeout;
    // Rounding up makes sure the step reaches the message's time, so the next call finds it due
    // instead of stopping just short.
    if (!script_.empty()) step = std::min(step, std::chrono::ceil<milliseconds>(script_.front().at - now));
    time_.advance(step);
    if (on_idle) on_idle();
    Incoming in;
    in.kind = Incoming::Kind::Nothing;
    return in;
  }
  // It only counts, so tests can tell whether the code under test closed the socket itself.
  void close_without_code() override { ++closes; }

  // The recorded traffic and switches are public so tests can inspect and set them directly.
  std::vector<Bytes> binaries;
  std::vector<std::string> texts;
  std::vector<std::chrono::steady_clock::duration> text_times;
  int closes = 0;
  bool fail_sends = false;
  std::function<void()> on_idle;  // called after each idle wait

 private:
  FakeTime& time_;
  MonoTime opened_;
  std::deque<Scripted> script_;
};

// The text's bytes are copied into data, with no terminator added.
inline Incoming text_message(std::string text) {
  Incoming in;
  in.kind = Incoming::Kind::Text;
  in.data.assign(text.begin(), text.end());
  return in;
}
inline Incoming binary_message(Bytes data) {
  Incoming in;
  in.kind = Incoming::Kind::Binary;
  in.data = std::move(data);
  return in;
}
inline Incoming control_message() {
  Incoming in;
  in.kind = Incoming::Kind::Control;
  return in;
}
// An empty code stands for a close frame that carried no status code.
inline Incoming closed_message(std::optional<std::uint16_t> code) {
  Incoming in;
  in.kind = Incoming::Kind::Closed;
  in.close_code = code;
  return in;
}
inline Incoming failed_message() {
  Incoming in;
  in.kind = Incoming::Kind::Failed;
  in.error = "broken";
  return in;
}

// An engine with a long key and a loopback relay address, its client, and
// fakes for everything the relay reaches outside.
class RelayFixture : public ::testing::Test {
 protected:
  // The engine reads the fake monotonic clock, and the test stops at once if the key cannot be
  // set. No request leaves the process through env(), because its http and open_socket hooks are
  // fakes.
  void SetUp() override {
    engine_ = engine_new(dir_.path(), rec_.callback(), time_.mono.fn());
    ASSERT_TRUE(set_key_blocking(*engine_, kLongKey));
    *engine_->relay_url.lock() = "http://127.0.0.1:9";
  }

  // Each hook records what it was asked and serves the next queued item. When answers or scripts
  // run out, the hook returns ConnectionRefused, so a test queues exactly as many answers and
  // sockets as attempts it expects.
  RelayEnv env() {
    RelayEnv e;
    e.clock = time_.mono.fn();
    // Sleeping records the delay and advances the fake time, so waits cost nothing in real time
    // and slept() can total them.
    e.sleep = [this](milliseconds d) {
      sleeps.push_back(d);
      time_.advance(d);
      if (on_sleep) on_sleep();
    };
    // Every random draw returns the same random_value, which is zero unless a test changes it.
    e.random = [this] { return random_value; };
    e.wall_ms = [this] { return time_.wall; };
    e.http = [this](const HttpRequest& r) -> Result<HttpResponse> {
      requests.push_back(r);
      if (answers.empty()) return fail(IoKind::ConnectionRefused, "refused");
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
    // Each call consumes one script. on_socket can install hooks before the caller uses the
    // socket. last_socket is a raw pointer, and ownership passes to the caller, so it is valid
    // only while the returned socket lives.
    e.open_socket = [this](const WebSocketOptions& o) -> Result<std::unique_ptr<FrameSocket>> {
      socket_options.push_back(o);
      if (scripts.empty()) return fail(IoKind::ConnectionRefused, "refused");
      auto s = std::make_unique<FakeSocket>(time_, std::move(scripts.front()));
      scripts.pop_front();
      if (on_socket) on_socket(*s);
      last_socket = s.get();
      return std::unique_ptr<FrameSocket>(std::move(s));
    };
    e.ca_file = "/test/ca.pem";
    return e;
  }

  // The body holds the token, the expiry and limits of 4096 and 1048576. These are the same limits
  // the session tests give their links.
  static HttpResponse ok_answer(std::string token = "tok", std::int64_t expires = 1'700'000'600'000) {
    HttpResponse r;
    r.status = 200;
    r.body = R"({"token":")" + token + R"(","expiresAt":)" + std::to_string(expires) +
             R"(,"limits":{"inlineMax":4096,"blobMax":1048576}})";
    return r;
  }
  // The retry-after header is added only when a value is given.
  static HttpResponse status_answer(long status, std::string body = "", std::string retry_after = "") {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    if (!retry_after.empty()) r.headers.emplace_back("retry-after", retry_after);
    return r;
  }

  milliseconds slept() const {
    milliseconds total{0};
    for (auto d : sleeps) total += d;
    return total;
  }

  // Members are destroyed in reverse order, so engine_ goes before time_, rec_ and dir_, which it
  // was built with.
  testing::TempDir dir_;
  testing::Recorder rec_;
  FakeTime time_;
  std::shared_ptr<Engine> engine_;
  RelayClient client_;

  std::vector<milliseconds> sleeps;
  std::function<void()> on_sleep;
  std::uint64_t random_value = 0;
  std::vector<HttpRequest> requests;
  // It holds Results, so a test can queue a transport failure as well as a response.
  std::deque<Result<HttpResponse>> answers;
  std::vector<WebSocketOptions> socket_options;
  std::deque<std::deque<Scripted>> scripts;
  std::function<void(FakeSocket&)> on_socket;
  FakeSocket* last_socket = nullptr;
};

}  // namespace brisvane::relay_test
