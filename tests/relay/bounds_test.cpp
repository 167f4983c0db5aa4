// What keeps a misbehaving relay service from growing this device's memory
// or ending its session the wrong way: the bounded job queues, a close
// message read before a send broke, and "Retry-After: 0".
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "relay/relay_receive.hpp"
#include "relay/session.hpp"

namespace brisvane::relay_test {
namespace {

InlineJob inline_job(std::size_t bytes) { return InlineJob{DeviceIdBytes{}, Bytes(bytes, 'B')}; }
BlobJob blob_job(std::string id) { return BlobJob{std::move(id), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}; }

TEST(RelayJobQueues, InlineJobsAreBoundedByTheBytesTheyHoldUntilHandled) {
  RelayJobQueues q;
  constexpr std::size_t kFrame = 2 * 1024 * 1024;
  const std::size_t fit = RelayJobQueues::kInlineBytesMax / kFrame;
  for (std::size_t i = 0; i < fit; ++i) EXPECT_TRUE(q.push_inline(inline_job(kFrame))) << i;
  EXPECT_FALSE(q.push_inline(inline_job(kFrame)));
  EXPECT_FALSE(q.push_inline(inline_job(1)));
  EXPECT_EQ(q.inline_dropped(), 2u);

  // Taking a job off does not free its bytes: the job is still in memory
  // while it is handled.
  auto job = q.next_inline();
  ASSERT_TRUE(job.has_value());
  EXPECT_FALSE(q.push_inline(inline_job(kFrame)));
  q.inline_done(job->bytes.size());
  EXPECT_TRUE(q.push_inline(inline_job(kFrame)));
  EXPECT_EQ(q.inline_dropped(), 3u);
}

TEST(RelayJobQueues, ABlobIdQueuesOnceAndAFinishedOneNeverAgain) {
  RelayJobQueues q;
  EXPECT_TRUE(q.push_blob(blob_job("a")));
  EXPECT_FALSE(q.push_blob(blob_job("a")));  // queued
  auto job = q.next_blob();
  ASSERT_TRUE(job.has_value());
  EXPECT_FALSE(q.push_blob(blob_job("a")));  // being fetched

  // Given up (the blob stays on the service): a later notice fetches again.
  q.blob_done("a", false);
  EXPECT_TRUE(q.push_blob(blob_job("a")));
  ASSERT_TRUE(q.next_blob().has_value());
  // Fetched and removed: not fetched again in this run.
  q.blob_done("a", true);
  EXPECT_FALSE(q.push_blob(blob_job("a")));
  EXPECT_EQ(q.blob_dropped(), 0u);  // repeats are not losses
}

TEST(RelayJobQueues, BlobJobsAreBoundedInNumber) {
  RelayJobQueues q;
  for (std::size_t i = 0; i < RelayJobQueues::kBlobJobsMax; ++i) EXPECT_TRUE(q.push_blob(blob_job("b" + std::to_string(i))));
  EXPECT_FALSE(q.push_blob(blob_job("over")));
  EXPECT_EQ(q.blob_dropped(), 1u);
  ASSERT_TRUE(q.next_blob().has_value());
  q.blob_done("b0", true);
  EXPECT_TRUE(q.push_blob(blob_job("over")));
}

TEST(RelayJobQueues, CloseEndsTheWorkersAndRefusesMore) {
  RelayJobQueues q;
  EXPECT_TRUE(q.push_inline(inline_job(10)));
  EXPECT_TRUE(q.push_blob(blob_job("x")));
  q.close();
  EXPECT_FALSE(q.next_inline().has_value());
  EXPECT_FALSE(q.next_blob().has_value());
  EXPECT_FALSE(q.push_inline(inline_job(10)));
  EXPECT_FALSE(q.push_blob(blob_job("y")));
}

class CloseAfterFailedSend : public RelayFixture {
 protected:
  SessionEnd serve(std::deque<Scripted> script) {
    auto cred = relay_credentials(*engine_);
    EXPECT_TRUE(cred.has_value());
    SessionInputs inputs{*cred, "http://127.0.0.1:9", SessionAnswer{"tok", 0, 4096, 1048576}, 3300000ms};
    FakeSocket socket(time_, std::move(script));
    socket.fail_sends = true;
    return serve_session(*engine_, client_, env(), inputs, socket);
  }
};

// The keep-alive (after 90 s) is the first send; it fails because the
// service closed the connection, whose close message is still to be read.
TEST_F(CloseAfterFailedSend, TheCloseCodeDecidesTheOutcome) {
  struct Case {
    std::optional<std::uint16_t> code;
    SessionEnd::Kind kind;
    std::string text;
  } cases[] = {
      {4000, SessionEnd::Kind::ClosedWithText, "Brisvane Remote: another copy of this device connected."},
      {4001, SessionEnd::Kind::ReconnectNow, ""},
      {4002, SessionEnd::Kind::Lost, ""},
      {1000, SessionEnd::Kind::Lost, ""},
      {std::nullopt, SessionEnd::Kind::Lost, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.value_or(0));
    const SessionEnd end = serve({{90000ms, closed_message(c.code)}});
    EXPECT_EQ(end.kind, c.kind);
    EXPECT_EQ(end.text, c.text);
  }
}

TEST_F(CloseAfterFailedSend, WithoutACloseMessageTheConnectionIsLost) {
  const SessionEnd end = serve({{90000ms, failed_message()}});
  EXPECT_EQ(end.kind, SessionEnd::Kind::Lost);
  // Nothing at all after the broken send: lost too, without waiting on.
  EXPECT_EQ(serve({}).kind, SessionEnd::Kind::Lost);
}

class RetryAfterZero : public RelayFixture {};

TEST_F(RetryAfterZero, WaitsAtLeastTheBackOffAndAdvancesIt) {
  SessionCycle cycle(*engine_, client_, env());
  milliseconds expected{500};  // the unit, at factor 1; no random part here
  for (int i = 0; i < 6; ++i) {
    answers.push_back(status_answer(503, "", "0"));
    const auto start = time_.mono.now();
    cycle.attempt();
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(time_.mono.now() - start), expected) << i;
    expected *= 2;
  }
  EXPECT_EQ(cycle.backoff_factor(), 64u);
  // A longer Retry-After is kept as asked.
  answers.push_back(status_answer(503, "", "120"));
  const auto start = time_.mono.now();
  cycle.attempt();
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(time_.mono.now() - start), 120000ms);
}

}  // namespace
}  // namespace brisvane::relay_test
