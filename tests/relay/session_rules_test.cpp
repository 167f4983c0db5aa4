// The session request's rules: the answer's members, the outcome of every
// kind of answer, Retry-After, renewal, back-off and the address check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/session_rules.hpp"
#include "relay/url.hpp"

namespace brisvane {
namespace {

using std::chrono::milliseconds;

// Builds a session answer with each member's raw JSON text spliced in, so a row can put a string,
// a fraction or a negative where a number belongs. For example, ("\"t\"", "1", "2", "3") gives
// {"token":"t","expiresAt":1,"limits":{"inlineMax":2,"blobMax":3},"extra":[1]}. The trailing
// "extra" member shows that a member the parser does not know does not make it fail.
std::string answer_body(std::string token_json, std::string expires, std::string inline_max, std::string blob_max) {
  return R"({"token":)" + token_json + R"(,"expiresAt":)" + expires + R"(,"limits":{"inlineMax":)" + inline_max +
         R"(,"blobMax":)" + blob_max + "},\"extra\":[1]}";
}

TEST(SessionAnswer, MembersAreCheckedAndLimitsCapped) {
  auto ok = parse_session_answer(answer_body(R"("t0k~!")", "1700000000000", "4096", "1048576"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->token, "t0k~!");
  EXPECT_EQ(ok->expires_at, 1700000000000);
  EXPECT_EQ(ok->inline_max, 4096u);
  EXPECT_EQ(ok->blob_max, 1048576u);

  // A negative expiresAt is kept as it is. Limits above their caps are lowered rather than
  // refused: 5000000 becomes 1048576 and 1000000000000 becomes 536870912.
  auto capped = parse_session_answer(answer_body(R"("t")", "-5", "5000000", "1000000000000"));
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->expires_at, -5);
  EXPECT_EQ(capped->inline_max, 1048576u);
  EXPECT_EQ(capped->blob_max, 536870912u);

  // Each rejected body carries its reason, so a row that parses by mistake names itself in the
  // output.
  struct Bad {
    std::string body, why;
  } bad[] = {
      {answer_body(R"("")", "1", "1", "1"), "empty token"},
      {answer_body(R"("a b")", "1", "1", "1"), "token with a space"},
      {answer_body(R"("a\u00e9")", "1", "1", "1"), "token beyond ASCII"},
      {answer_body("5", "1", "1", "1"), "token not text"},
      {answer_body(R"("t")", "9223372036854775808", "1", "1"), "expiresAt above i64"},
      {answer_body(R"("t")", "1.5", "1", "1"), "expiresAt fraction"},
      {answer_body(R"("t")", "1", "-1", "1"), "negative inlineMax"},
      {answer_body(R"("t")", "1", "1", "-1"), "negative blobMax"},
      {answer_body(R"("t")", "1", "1", "1.5"), "fractional blobMax"},
      {answer_body(R"("t")", "1", "1", R"("1")"), "blobMax as text"},
      {R"({"token":"t","expiresAt":1})", "no limits"},
      {R"({"token":"t","expiresAt":1,"limits":[]})", "limits not an object"},
      {"not json", "not JSON"},
      {"[]", "not an object"},
  };
  for (const Bad& b : bad) EXPECT_FALSE(parse_session_answer(b.body).has_value()) << b.why;
}

TEST(SessionRequest, BodyIsCompactWithSortedKeys) {
  RelayCredentials c{std::string(64, 'a'), "Mixed-Case-Id", nullptr};
  // The keys come out in sorted order (deviceId before groupSecret) with no whitespace, though the
  // credentials hold the secret first; the third member, null here, adds nothing to the body.
  EXPECT_EQ(session_request_body(c), R"({"deviceId":"Mixed-Case-Id","groupSecret":")" + std::string(64, 'a') + "\"}");
}

// Retry-After is accepted only as whole decimal seconds. One leading plus and blanks around the
// value are allowed. A minus, a fraction, a repeated or detached plus, an empty value, a date, or
// 18446744073709551616 (one past the u64 maximum) give no value.
TEST(RetryAfter, OnlyDecimalSeconds) {
  EXPECT_EQ(parse_retry_after("120"), 120u);
  EXPECT_EQ(parse_retry_after("+5"), 5u);
  EXPECT_EQ(parse_retry_after("0"), 0u);
  EXPECT_EQ(parse_retry_after("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(parse_retry_after(" 5\t"), 5u);  // blanks around a header's value are not part of it
  for (const char* bad : {"-1", "1.5", "abc", "", "+", "++5", "+ 5", "18446744073709551616", "Wed, 21 Oct 2026"})
    EXPECT_FALSE(parse_retry_after(bad).has_value()) << bad;
}

// Builds a response from a status, a body and header pairs; the header names in these rows are
// lower case.
HttpResponse response(long status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(SessionOutcome, EveryKindOfAnswer) {
  const std::string good = answer_body(R"("tok")", "1", "1", "1");
  // Only a 200 whose body passes parse_session_answer succeeds.
  EXPECT_TRUE(session_outcome(response(200, good)).has_value());

  struct Case {
    Result<HttpResponse> answer;
    std::string text;
    RelayWait wait;
    // The wait is Long for 401, 402, 403 and the 409 device limit, even when a Retry-After header
    // is present. It is RetryAfter only when a 429 or 503 carries whole seconds, and Backoff
    // otherwise. The 400 row shows that the text follows the body's error code while the wait
    // follows the status.
    std::uint64_t retry_after;
  } cases[] = {
      {fail(IoKind::TimedOut, "x"), "Could not reach Brisvane Remote.", RelayWait::Backoff, 0},
      {response(201, good), "Brisvane Remote sent an unexpected answer.", RelayWait::Backoff, 0},
      {response(204, ""), "Brisvane Remote sent an unexpected answer.", RelayWait::Backoff, 0},
      {response(302, good, {{"location", "http://elsewhere"}}), "Brisvane Remote sent an unexpected answer.",
       RelayWait::Backoff, 0},
      {response(200, "{}"), "Brisvane Remote sent an unexpected answer.", RelayWait::Backoff, 0},
      {response(409, R"({"error":"device_limit"})"), "Brisvane Remote: 10 devices already use this sync key.",
       RelayWait::Long, 0},
      {response(429, R"({"error":"rate_limited"})"), "Brisvane Remote: too many requests, waiting.",
       RelayWait::Backoff, 0},
      {response(429, R"({"error":"rate_limited"})", {{"retry-after", "120"}}),
       "Brisvane Remote: too many requests, waiting.", RelayWait::RetryAfter, 120},
      {response(503, "oops", {{"retry-after", "+5"}}), "Brisvane Remote answered 503.", RelayWait::RetryAfter, 5},
      {response(503, "", {{"retry-after", "-1"}}), "Brisvane Remote answered 503.", RelayWait::Backoff, 0},
      {response(503, "", {{"retry-after", "1.5"}}), "Brisvane Remote answered 503.", RelayWait::Backoff, 0},
      {response(500, "<html>"), "Brisvane Remote answered 500.", RelayWait::Backoff, 0},
      {response(500, R"({"error":7})"), "Brisvane Remote answered 500.", RelayWait::Backoff, 0},
      // These statuses wait long whatever Retry-After says.
      {response(403, R"({"error":"forbidden"})", {{"retry-after", "5"}}), "Brisvane Remote answered 403.",
       RelayWait::Long, 0},
      {response(401, ""), "Brisvane Remote answered 401.", RelayWait::Long, 0},
      {response(402, ""), "Brisvane Remote answered 402.", RelayWait::Long, 0},
      {response(400, R"({"error":"device_limit"})"), "Brisvane Remote: 10 devices already use this sync key.",
       RelayWait::Backoff, 0},
  };
  for (const Case& c : cases) {
    auto out = session_outcome(c.answer);
    // This is an ASSERT because reading error() from a row that succeeded would have no error to
    // read.
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().text, c.text);
    EXPECT_EQ(out.error().wait, c.wait) << c.text;
    EXPECT_EQ(out.error().retry_after_s, c.retry_after) << c.text;
  }
}

// Seconds become milliseconds, held at one hour: 120 gives 120000 ms, while 99999 and the u64
// maximum both give 3600000 ms. The cap must therefore hold where seconds times 1000 would
// overflow.
TEST(RetryAfterWait, CappedAtAnHour) {
  const RelayTimings t;
  EXPECT_EQ(retry_after_wait(0, t), milliseconds(0));
  EXPECT_EQ(retry_after_wait(120, t), milliseconds(120000));
  EXPECT_EQ(retry_after_wait(99999, t), milliseconds(3600000));
  EXPECT_EQ(retry_after_wait(18446744073709551615u, t), milliseconds(3600000));
}

// renewal_after takes the expiry and now in epoch milliseconds and cuts the time left to whole
// seconds. With default timings it then takes a minute off and holds the result between 300 s and
// 3300 s. For example, 600999 ms left becomes 600 s minus 60 s, which is 540000 ms. 120 s left, or
// an expiry already past, gives the 300000 ms floor, and two hours left gives the 3300000 ms cap.
TEST(Renewal, HeldBetweenFloorAndCap) {
  const RelayTimings t;
  const std::uint64_t now = 1'700'000'000'000;
  const auto at = [&](std::int64_t offset) { return static_cast<std::int64_t>(now) + offset; };
  EXPECT_EQ(renewal_after(at(600'000), now, t), milliseconds(540'000));
  EXPECT_EQ(renewal_after(at(600'999), now, t), milliseconds(540'000));  // whole seconds
  EXPECT_EQ(renewal_after(at(120'000), now, t), milliseconds(300'000));
  EXPECT_EQ(renewal_after(at(-5'000), now, t), milliseconds(300'000));
  EXPECT_EQ(renewal_after(at(7'200'000), now, t), milliseconds(3'300'000));
  // The extreme values check that the difference neither overflows nor wraps. The int64 maximum
  // lands on the cap; the int64 minimum, and a now beyond the int64 range, land on the floor.
  EXPECT_EQ(renewal_after(std::numeric_limits<std::int64_t>::max(), now, t), milliseconds(3'300'000));
  EXPECT_EQ(renewal_after(std::numeric_limits<std::int64_t>::min(), now, t), milliseconds(300'000));
  EXPECT_EQ(renewal_after(0, std::numeric_limits<std::uint64_t>::max(), t), milliseconds(300'000));
}

// The factor doubles until it is held at 300, so 256 goes to 300 rather than 512. backoff_wait(f,
// r, t) waits f × 500 ms at default timings plus a random part from r.
TEST(Backoff, FactorDoublesToThreeHundredAndWaitsStayInRange) {
  const RelayTimings t;
  std::vector<std::uint64_t> factors{1};
  while (factors.size() < 12) factors.push_back(next_backoff_factor(factors.back()));
  EXPECT_EQ(factors, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}));
  for (std::uint64_t f : {1u, 2u, 300u}) {
    EXPECT_EQ(backoff_wait(f, 0, t), milliseconds(f * 500));
    // An r of f × 500 adds the full f × 500 ms, while f × 500 + 1 adds nothing.
    EXPECT_EQ(backoff_wait(f, f * 500, t), milliseconds(f * 1000));  // the random part is inclusive
    EXPECT_EQ(backoff_wait(f, f * 500 + 1, t), milliseconds(f * 500));
    // With any r, the wait stays at or below f × 1000 ms.
    EXPECT_EQ(backoff_wait(f, std::numeric_limits<std::uint64_t>::max(), t).count() <= static_cast<long>(f * 1000), true);
  }
}

TEST(RelayAddress, ParsedNotComparedByPrefix) {
  for (const char* ok : {"https://relay.brisvane.invalid", "https://localhost:8443", "https://10.0.0.1",
                         "http://127.0.0.1:1", "http://localhost:1", "https://[::1]:9000"})
    EXPECT_TRUE(relay_address_allowed(ok)) << ok;
  for (const char* bad : {"http://localhost", "http://127.0.0.1", "HTTPS://x", "http://10.0.0.1:1",
                          "http://localhost:@elsewhere", "http://localhost:1@elsewhere:2",
                          "https://user@relay.example", "ftp://localhost:1", "https://", "relay.example",
                          "http://127.0.0.1:0", "http://127.0.0.1:65536", "http://127.0.0.1.evil:1",
                          "https://relay.example/x?y", "http://localhost:80x"})
    EXPECT_FALSE(relay_address_allowed(bad)) << bad;
}

// The socket options take the scheme, host and port from the base, with target /v1/ws. https means
// TLS on 443 with no explicit port, while an http base keeps its own port. An address that
// relay_address_allowed refuses gives no options.
TEST(RelayAddress, WebSocketAddressFollowsTheBase) {
  auto tls = relay_socket_options("https://relay.example", "tok");
  ASSERT_TRUE(tls.has_value());
  EXPECT_TRUE(tls->tls);
  EXPECT_EQ(tls->host, "relay.example");
  EXPECT_EQ(tls->port, 443);
  EXPECT_FALSE(tls->explicit_port);
  EXPECT_EQ(tls->target, "/v1/ws");
  EXPECT_EQ(tls->token, "tok");

  auto plain = relay_socket_options("http://127.0.0.1:4567", "tok");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->port, 4567);
  EXPECT_TRUE(plain->explicit_port);

  EXPECT_FALSE(relay_socket_options("http://10.1.1.1:80", "tok").has_value());
}

}  // namespace
}  // namespace brisvane

namespace brisvane {
namespace {

// scaled multiplies the rule timings by the factor, with a floor of 1 ms so that none reaches
// zero. The transport timeouts in the loop keep their base values. At 0.02, for example, a backoff
// unit of 10 ms comes from 500 ms.
TEST(RelayTimingsScale, RulesShrinkButTransportLimitsStay) {
  const RelayTimings base;
  const RelayTimings fast = base.scaled(0.02);
  EXPECT_EQ(fast.silence_limit, std::chrono::milliseconds(4000));
  EXPECT_EQ(fast.keep_alive, std::chrono::milliseconds(1800));
  EXPECT_EQ(fast.long_wait, std::chrono::milliseconds(18000));
  EXPECT_EQ(fast.backoff_unit, std::chrono::milliseconds(10));
  EXPECT_EQ(fast.retry_after_unit, std::chrono::milliseconds(20));
  EXPECT_EQ(fast.renew_floor, std::chrono::milliseconds(7200));
  // Never zero: a rule scaled to nothing would spin.
  EXPECT_EQ(base.scaled(1e-9).wait_slice, std::chrono::milliseconds(1));
  for (const RelayTimings* t : {&fast, &base}) {
    EXPECT_EQ(t->session_timeout, base.session_timeout);
    EXPECT_EQ(t->connect_timeout, base.connect_timeout);
    EXPECT_EQ(t->io_timeout, base.io_timeout);
    EXPECT_EQ(t->handshake_timeout, base.handshake_timeout);
    EXPECT_EQ(t->read_round, base.read_round);
  }
  // With the scaled rules a ten-second session is renewed after 8.8 s.
  EXPECT_EQ(renewal_after(1'000'010'000, 1'000'000'000, fast), std::chrono::milliseconds(8800));
}

// The deadline is a base of 60 s plus one second for each started 64 KiB. 1 byte and 65536 bytes
// each add 1 s, while 65537 bytes adds 2 s.
TEST(BlobDeadline, SixtySecondsPlusTheSizeAt64KiBASecond) {
  using std::chrono::milliseconds;
  const RelayTimings base;
  EXPECT_EQ(base.blob_deadline(0), milliseconds(60000));
  EXPECT_EQ(base.blob_deadline(1), milliseconds(61000));
  EXPECT_EQ(base.blob_deadline(65536), milliseconds(61000));
  EXPECT_EQ(base.blob_deadline(65537), milliseconds(62000));
  // The largest blob with its IV: about 2.3 hours.
  EXPECT_EQ(base.blob_deadline(536870912 + 16), milliseconds(60000 + 8193 * 1000));
  // Scaled, the base keeps 10 s for a loaded machine; the size part shrinks.
  const RelayTimings fast = base.scaled(0.02);
  // When scaled, the base holds at a 10 s floor while the per-unit part shrinks: 2 MiB is 32 units
  // of 20 ms, giving 10640 ms.
  EXPECT_EQ(fast.blob_deadline(2 * 1048576), milliseconds(10000 + 32 * 20));
}

}  // namespace
}  // namespace brisvane
