// The attempt cycle of the thread "relay", driven one attempt at a time with
// a fake clock, scripted HTTP answers and an in-memory WebSocket.
#include <gtest/gtest.h>

#include <stdexcept>

#include "fakes.hpp"
#include "proto/hello.hpp"
#include "relay/seal.hpp"
#include "relay/session.hpp"

namespace brisvane::relay_test {
namespace {

class Cycle : public RelayFixture {
 protected:
  SessionCycle& cycle() {
    if (!cycle_) cycle_.emplace(*engine_, client_, env());
    return *cycle_;
  }
  std::string status() { return relay_status(*engine_); }
  std::vector<std::string> history() {
    std::vector<std::string> out;
    for (const Entry& e : history_snapshot(*engine_)) out.push_back(e.kind + ": " + e.text);
    return out;
  }
  // Runs one attempt and says how long it took on the fake clock.
  milliseconds attempt() {
    const auto start = time_.mono.now();
    cycle().attempt();
    return std::chrono::duration_cast<milliseconds>(time_.mono.now() - start);
  }

  std::optional<SessionCycle> cycle_;
};

TEST_F(Cycle, WithoutCredentialsTheStatusSaysWhyAndItPollsEachSecond) {
  ASSERT_TRUE(set_key_blocking(*engine_, "ABCD-EFGH-JKLM"));
  EXPECT_EQ(attempt(), 1000ms);
  EXPECT_EQ(status(), "Remote needs a longer sync key.");
  EXPECT_TRUE(requests.empty());

  ASSERT_TRUE(update_settings(*engine_, [](Settings& s) { s.use_remote = false; }));
  EXPECT_EQ(attempt(), 1000ms);
  EXPECT_EQ(status(), "");
  EXPECT_TRUE(requests.empty());
}

TEST_F(Cycle, AThreadEndedByAnExceptionLeavesNoSessionBehind) {
  answers.push_back(ok_answer());
  scripts.push_back({{1000ms, text_message(R"({"t":"join","id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})")}});
  on_socket = [&](FakeSocket& s) {
    s.on_idle = [&] {
      if (!engine_->relay_present.lock()->empty()) throw std::runtime_error("a failure nobody expected");
    };
  };
  EXPECT_THROW(cycle().run(), std::runtime_error);
  EXPECT_FALSE(client_.connected());
  EXPECT_TRUE(engine_->relay_present.lock()->empty());
  EXPECT_EQ(status(), relay_text::kUnreachable);
}

// The program's handler fails on every PeersChanged from the moment the
// link is up ("connected", presence news, the teardown, the next statuses):
// the session goes on, its teardown finishes and the session is made again.
TEST_F(Cycle, AHandlerThatThrowsOnEveryPeersChangedNeverEndsTheCycle) {
  bool link_was_up = false;
  int thrown = 0;
  rec_.set_hook([&](const EngineEvent& e) {
    if (!std::holds_alternative<events::PeersChanged>(e)) return;
    link_was_up = link_was_up || client_.connected();
    if (!link_was_up) return;
    ++thrown;
    throw std::runtime_error("the handler failed");
  });
  const std::string join = R"({"t":"join","id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})";
  for (int i = 0; i < 2; ++i) {
    answers.push_back(ok_answer());
    scripts.push_back({{1000ms, text_message(join)}, {3000ms, closed_message(4001)}});
  }
  std::vector<std::size_t> hellos_sent;
  on_socket = [&](FakeSocket& s) {
    hellos_sent.push_back(0);
    s.on_idle = [&] { hellos_sent.back() = s.binaries.size(); };
  };
  for (int i = 0; i < 2; ++i) {
    attempt();
    EXPECT_FALSE(client_.connected()) << i;
    EXPECT_TRUE(engine_->relay_present.lock()->empty()) << i;
    EXPECT_EQ(status(), "connecting") << i;
  }
  rec_.set_hook({});
  EXPECT_EQ(socket_options.size(), 2u);
  // Each session handled its "join" (the group hello went out) after the
  // handler had failed on "connected".
  EXPECT_EQ(hellos_sent, (std::vector<std::size_t>{1, 1}));
  // connected, join, teardown and connecting, in each session.
  EXPECT_GE(thrown, 8);
}

// The program's handler fails on the history entry of a relay pairing: that
// message's handling ends there, and the session goes on with the next
// message, "connected", until the service itself ends it.
TEST_F(Cycle, AHandlerThatThrowsOnAPairingNeverEndsTheSession) {
  constexpr std::string_view kPeer = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  constexpr std::string_view kOther = "11111111-2222-4333-8444-555555555555";
  int thrown = 0;
  rec_.set_hook([&](const EngineEvent& e) {
    const auto* h = std::get_if<events::History>(&e);
    if (!h || !h->entry.text.starts_with("Paired with ")) return;
    ++thrown;
    throw std::runtime_error("the handler failed");
  });
  const auto keys = relay_credentials(*engine_).value().keys;
  std::string hello;
  ASSERT_TRUE(serialize_hello(hello_new(*keys, kHelloKindHello, kPeer, "laptop", 0, time_.wall), hello));
  const Bytes frame = relay_frame(parse_uuid_bytes(kPeer).value(), relay_seal(*keys, as_bytes(hello)));
  answers.push_back(ok_answer());
  scripts.push_back({{1000ms, binary_message(frame)},
                     {2000ms, text_message(R"({"t":"join","id":")" + std::string(kOther) + R"("})")},
                     {5000ms, closed_message(4001)}});
  // What the session looked like after the pairing failed: its status and
  // link, and whether the next message was handled.
  std::vector<std::string> after;
  bool other_present = false;
  on_socket = [&](FakeSocket& s) {
    s.on_idle = [&] {
      if (thrown == 0) return;
      after.push_back(status() + (client_.connected() ? ", link up" : ", no link"));
      other_present = other_present || engine_->relay_present.lock()->contains(std::string(kOther));
    };
  };
  EXPECT_NO_THROW(attempt());
  rec_.set_hook({});
  EXPECT_EQ(thrown, 1);
  EXPECT_TRUE(find_peer(*engine_, kPeer).has_value());
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after, std::vector<std::string>(after.size(), "connected, link up"));
  EXPECT_TRUE(other_present);
  // Ended by the service's 4001, not by the failure.
  EXPECT_EQ(socket_options.size(), 1u);
  EXPECT_EQ(status(), "connecting");
}

TEST_F(Cycle, AnAddressThatIsNotSecureIsNeverAsked) {
  for (const char* url : {"http://10.0.0.1:80", "http://localhost", "http://localhost:@evil.example"}) {
    *engine_->relay_url.lock() = url;
    EXPECT_EQ(attempt(), 60000ms) << url;
    EXPECT_EQ(status(), "The Brisvane Remote address is not secure.");
  }
  EXPECT_TRUE(requests.empty());
}

TEST_F(Cycle, SessionRequestCarriesTheCredentialsAndNothingElse) {
  answers.push_back(status_answer(500));
  attempt();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:9/v1/session");
  EXPECT_EQ(r.timeout, 30000ms);
  EXPECT_TRUE(r.allow_plain_http);
  EXPECT_EQ(r.ca_file, std::filesystem::path("/test/ca.pem"));
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  auto cred = relay_credentials(*engine_).value();
  // Compared without printing: the group secret never goes to test output.
  EXPECT_TRUE(r.body == R"({"deviceId":")" + cred.device_id + R"(","groupSecret":")" + cred.group_secret + "\"}")
      << "the session request body differs";

  *engine_->relay_url.lock() = "https://relay.example";
  answers.push_back(status_answer(500));
  attempt();
  EXPECT_FALSE(requests.back().allow_plain_http);
}

TEST_F(Cycle, BackOffGrowsWithEachFailureWithinItsRange) {
  // No answer at all, every time; the random part is at its largest.
  random_value = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t f = 1;
  for (int i = 0; i < 11; ++i) {
    const auto took = attempt();
    EXPECT_EQ(status(), "Could not reach Brisvane Remote.");
    EXPECT_GE(took, milliseconds(f * 500)) << i;
    EXPECT_LE(took, milliseconds(f * 1000)) << i;
    f = std::min<std::uint64_t>(f, 150) * 2;
    EXPECT_EQ(cycle().backoff_factor(), f);
  }
  EXPECT_EQ(cycle().backoff_factor(), 300u);
  // Waits are sliced so that the credentials are watched.
  for (auto d : sleeps) EXPECT_LE(d, 500ms);
}

TEST_F(Cycle, AKeyChangeCutsTheWaitShortAndResetsTheBackOff) {
  for (int i = 0; i < 5; ++i) attempt();  // factor 32: a wait of at least 16 s
  ASSERT_EQ(cycle().backoff_factor(), 32u);
  int slices = 0;
  on_sleep = [&] {
    if (++slices == 3) {
      ASSERT_TRUE(set_key_blocking(*engine_, kOtherLongKey));
    }
  };
  EXPECT_EQ(attempt(), 1500ms);
  EXPECT_EQ(status(), "");
  EXPECT_EQ(cycle().backoff_factor(), 1u);
}

TEST_F(Cycle, RefusalsWaitByStatusAndWriteEachNewLongWaitOnce) {
  struct Step {
    HttpResponse answer;
    milliseconds wait;
    std::string text;
  } steps[] = {
      {status_answer(403, R"({"error":"x"})", "5"), 900000ms, "Brisvane Remote answered 403."},
      {status_answer(403, ""), 900000ms, "Brisvane Remote answered 403."},
      {status_answer(409, R"({"error":"device_limit"})"), 900000ms,
       "Brisvane Remote: 10 devices already use this sync key."},
      {status_answer(403, ""), 900000ms, "Brisvane Remote answered 403."},
      {status_answer(429, R"({"error":"rate_limited"})", "120"), 120000ms,
       "Brisvane Remote: too many requests, waiting."},
      {status_answer(503, "", "99999"), 3600000ms, "Brisvane Remote answered 503."},
      // No wish at all: the back-off, which none of the answers above
      // advanced (factor 1, no random part here).
      {status_answer(503, "", "0"), 500ms, "Brisvane Remote answered 503."},
  };
  for (const Step& s : steps) {
    answers.push_back(s.answer);
    EXPECT_EQ(attempt(), s.wait) << s.text;
    EXPECT_EQ(status(), s.text);
  }
  // The same refusal twice in a row is written once; A, B, A gives three.
  EXPECT_EQ(history(), (std::vector<std::string>{"error: Brisvane Remote answered 403.",
                                                 "error: Brisvane Remote: 10 devices already use this sync key.",
                                                 "error: Brisvane Remote answered 403."}));
}

// The program's handler fails on the history entry of a refusal that waits
// long: the cycle still waits its 15 minutes, writes that refusal once, and
// asks again after it.
TEST_F(Cycle, AHandlerThatThrowsOnARefusalsEntryLeavesTheWaitAsItIs) {
  int thrown = 0;
  rec_.set_hook([&](const EngineEvent& e) {
    if (!std::holds_alternative<events::History>(e)) return;
    ++thrown;
    throw std::runtime_error("the handler failed");
  });
  for (int i = 0; i < 2; ++i) {
    answers.push_back(status_answer(403, ""));
    milliseconds took{0};
    EXPECT_NO_THROW(took = attempt()) << i;
    EXPECT_EQ(took, 900000ms) << i;
    EXPECT_EQ(status(), "Brisvane Remote answered 403.") << i;
  }
  rec_.set_hook({});
  EXPECT_EQ(thrown, 1);
  EXPECT_EQ(history(), std::vector<std::string>{"error: Brisvane Remote answered 403."});
  EXPECT_EQ(requests.size(), 2u);
}

// A valid Retry-After of 1 s or more is waited as asked (at most an hour),
// shorter than the back-off or not, and leaves the back-off factor alone;
// only 0 takes the back-off and advances it.
TEST_F(Cycle, RetryAfterIsWaitedAsAskedAndOnlyZeroBacksOff) {
  for (int i = 0; i < 3; ++i) attempt();  // unreachable three times: factor 8
  ASSERT_EQ(cycle().backoff_factor(), 8u);
  struct Row {
    const char* retry_after;
    milliseconds wait;
    std::uint64_t factor_after;
  } rows[] = {
      {"1", 1000ms, 8},
      {"+2", 2000ms, 8},
      {"3600", 3600000ms, 8},
      {"99999", 3600000ms, 8},
      {"0", 4000ms, 16},  // the back-off at factor 8, no random part here
  };
  for (const Row& r : rows) {
    answers.push_back(status_answer(503, "", r.retry_after));
    EXPECT_EQ(attempt(), r.wait) << r.retry_after;
    EXPECT_EQ(cycle().backoff_factor(), r.factor_after) << r.retry_after;
    EXPECT_EQ(status(), "Brisvane Remote answered 503.") << r.retry_after;
  }
}

TEST_F(Cycle, EndOfASessionDecidesTheWait) {
  struct Case {
    Incoming end;
    std::string status;
    milliseconds min_wait, max_wait;
  } cases[] = {
      {closed_message(4000), "Brisvane Remote: another copy of this device connected.", 900000ms, 900000ms},
      {closed_message(4001), "connecting", 1000ms, 1000ms},
      {closed_message(std::nullopt), "Could not reach Brisvane Remote.", 500ms, 1000ms},
      {closed_message(1000), "Could not reach Brisvane Remote.", 500ms, 1000ms},
      {failed_message(), "Could not reach Brisvane Remote.", 500ms, 1000ms},
  };
  for (const Case& c : cases) {
    cycle_.reset();  // a fresh back-off factor
    answers.push_back(ok_answer());
    scripts.push_back({{10000ms, c.end}});
    std::vector<std::string> statuses;
    rec_.set_hook([&](const EngineEvent& e) {
      if (std::holds_alternative<events::PeersChanged>(e)) statuses.push_back(relay_status(*engine_));
    });
    const auto took = attempt();
    rec_.set_hook({});
    EXPECT_EQ(status(), c.status);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "connected"), statuses.end()) << c.status;
    EXPECT_GE(took - 10000ms, c.min_wait) << c.status;
    EXPECT_LE(took - 10000ms, c.max_wait + 250ms) << c.status;
    EXPECT_FALSE(client_.connected());
  }
  // A refusal by 4000 is shown, not written to the history.
  EXPECT_TRUE(history().empty());
}

TEST_F(Cycle, ALongSessionResetsTheBackOffAndAShortOneDoesNot) {
  for (int i = 0; i < 3; ++i) attempt();
  ASSERT_EQ(cycle().backoff_factor(), 8u);
  answers.push_back(ok_answer());
  scripts.push_back({{30000ms, failed_message()}});
  attempt();
  EXPECT_EQ(cycle().backoff_factor(), 16u);  // 30 s: kept, then doubled
  answers.push_back(ok_answer());
  scripts.push_back({{61000ms, failed_message()}});
  attempt();
  EXPECT_EQ(cycle().backoff_factor(), 2u);  // over 60 s: reset, then doubled
}

TEST_F(Cycle, SocketThatCannotOpenCountsAsLost) {
  answers.push_back(ok_answer("tok-123"));
  attempt();  // no script: the socket refuses
  ASSERT_EQ(socket_options.size(), 1u);
  EXPECT_EQ(socket_options[0].token, "tok-123");
  EXPECT_EQ(socket_options[0].target, "/v1/ws");
  EXPECT_FALSE(socket_options[0].tls);
  EXPECT_EQ(socket_options[0].ca_file, std::filesystem::path("/test/ca.pem"));
  EXPECT_EQ(status(), "Could not reach Brisvane Remote.");
  EXPECT_FALSE(client_.connected());
}

TEST_F(Cycle, SessionIsRenewedBeforeItExpires) {
  // Ten minutes left: renewed after nine.
  answers.push_back(ok_answer("tok", static_cast<std::int64_t>(time_.wall) + 600'000));
  std::deque<Scripted> keep_alive;
  for (int s = 100; s < 700; s += 100) keep_alive.push_back({milliseconds(s * 1000), control_message()});
  scripts.push_back(keep_alive);
  const auto took = attempt();
  EXPECT_GE(took, 540000ms + 1000ms);  // then the 1 s reconnect wait
  EXPECT_LE(took, 540000ms + 1000ms + 1250ms);
  EXPECT_EQ(status(), "connecting");
  ASSERT_NE(last_socket, nullptr);
}

}  // namespace
}  // namespace brisvane::relay_test
