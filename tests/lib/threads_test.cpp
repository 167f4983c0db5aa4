/*
 * Tests the threading helpers: Channel, a queue for many senders with a blocking recv, a timed
 * recv_for, a non-blocking try_recv and close; spawn_named_thread and run_thread_body; and the
 * Locked and RwLocked wrappers. Detached threads hold their Channel through a shared_ptr, so it
 * outlives the test body. Timing checks use lower bounds with slack, or generous upper bounds, so
 * a slow machine does not fail them.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "lib/locked.hpp"
#include "lib/random.hpp"
#include "lib/threads.hpp"

namespace brisvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The buffer starts zeroed and holds a name of up to 31 characters; "?" stands for a failed
// lookup.
std::string current_thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "?";
  return name;
}

// Each value encodes its sender: with 2000 per sender, 4123 / 2000 = 2 is sender 2, item 123.
// Values from one sender must arrive in increasing order.
TEST(Channel, DeliversEverythingFromManySendersInOrderPerSender) {
  Channel<int> ch;
  const int senders = 4;
  const int per_sender = 2000;
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s)
    threads.emplace_back([&, s] {
      for (int i = 0; i < per_sender; ++i) ch.send(s * per_sender + i);
    });
  // Starting at -1 lets each sender's first value, 2000 × s, pass the check.
  std::vector<int> last(senders, -1);
  for (int got = 0; got < senders * per_sender; ++got) {
    // The 10-second limit turns a lost value into a failure instead of a hang.
    auto v = ch.recv_for(10s);
    ASSERT_TRUE(v.has_value());
    int s = *v / per_sender;
    EXPECT_GT(*v, last[static_cast<std::size_t>(s)]);
    last[static_cast<std::size_t>(s)] = *v;
  }
  for (auto& t : threads) t.join();
  // All 8000 values have been received and the senders joined, so the channel must be empty.
  EXPECT_FALSE(ch.try_recv().has_value());
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Channel, RecvWaitsForALaterSend) {
  Channel<std::string> ch;
  // Taken before the sender starts, so that its whole pause falls inside the
  // measured wait however late this thread runs again.
  auto start = Clock::now();
  std::thread sender([&] {
    std::this_thread::sleep_for(30ms);
    ch.send("late");
  });
  auto v = ch.recv();
  auto waited = Clock::now() - start;
  sender.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "late");
  // 20 ms rather than 30 ms leaves room for clock and sleep slack.
  EXPECT_GE(waited, 20ms);
}

TEST(Channel, RecvForGivesNothingWhenTheTimeRunsOut) {
  Channel<int> ch;
  auto start = Clock::now();
  // An empty channel makes recv_for wait out roughly the whole 50 ms; 45 ms allows for slack.
  EXPECT_FALSE(ch.recv_for(50ms).has_value());
  EXPECT_GE(Clock::now() - start, 45ms);
  ch.send(7);
  // A queued value comes back even with a zero wait.
  EXPECT_EQ(ch.recv_for(0ms), 7);
}

// Values queued before close stay receivable; once they are drained, recv and recv_for return
// nothing at once instead of waiting out 10 s.
TEST(Channel, CloseWakesReceiversAndKeepsQueuedValues) {
  Channel<int> ch;
  ch.send(1);
  ch.send(2);
  std::atomic<int> woken{0};
  ch.close();
  ch.send(3);  // dropped: the channel is closed
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv_for(1s), 2);
  auto start = Clock::now();
  EXPECT_FALSE(ch.recv().has_value());
  EXPECT_FALSE(ch.recv_for(10s).has_value());
  EXPECT_LT(Clock::now() - start, 5s);

  Channel<int> idle;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      // A waiter counts itself only when it got nothing, meaning close woke it before its 30 s ran
      // out.
      if (!idle.recv_for(30s).has_value()) ++woken;
    });
  // Gives the waiters time to block in recv_for before close.
  std::this_thread::sleep_for(20ms);
  start = Clock::now();
  idle.close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Threads, SpawnedThreadCarriesItsNameAndStackSize) {
  // Shared with the detached threads, which may still be leaving send()
  // when the test ends.
  auto ch = std::make_shared<Channel<std::pair<std::string, std::size_t>>>();
  // Captures ch by value, so each thread's copy of the shared_ptr keeps the channel alive.
  auto body = [ch] {
    std::size_t stack = 0;
    pthread_attr_t attr;
    // stack stays 0 if the running thread's attributes cannot be read.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    ch->send({current_thread_name(), stack});
  };
  ASSERT_TRUE(spawn_named_thread("udp", 256 * 1024, body).has_value());
  auto first = ch->recv_for(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, "udp");
#if defined(__SANITIZE_THREAD__)
  EXPECT_GE(first->second, 256u * 1024u);  // ThreadSanitizer adds room of its own
#else
  EXPECT_EQ(first->second, 256u * 1024u);
#endif

  // The system keeps 15 characters of a longer name.
  ASSERT_TRUE(spawn_named_thread("a-rather-long-thread-name", 0, body).has_value());
  auto second = ch->recv_for(10s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first, "a-rather-long-t");
}

// A one-byte stack must make spawn_named_thread fail; the pause gives a wrongly started body time
// to set ran.
TEST(Threads, UnusableStackSizeIsAnErrorAndTheBodyNeverRuns) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto r = spawn_named_thread("tiny", 1, [ran] { *ran = true; });
  EXPECT_FALSE(r.has_value());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran->load());
}

// The threads throw a standard exception, a FatalError and an int. Their sends can arrive in any
// order, so a multiset is compared.
TEST(Threads, AThrowingBodyEndsOnlyItsOwnThread) {
  auto ch = std::make_shared<Channel<std::string>>();
  ASSERT_TRUE(spawn_named_thread("boom", 0, [ch] {
                ch->send("before");
                throw std::runtime_error("bad thing");
              }).has_value());
  ASSERT_TRUE(spawn_named_thread("fatal", 0, [ch] {
                ch->send("before fatal");
                throw FatalError(kRandomFailed);
              }).has_value());
  ASSERT_TRUE(spawn_named_thread("odd", 0, [ch] {
                ch->send("before odd");
                throw 42;
              }).has_value());
  std::multiset<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto v = ch->recv_for(10s);
    ASSERT_TRUE(v.has_value());
    got.insert(*v);
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"before", "before fatal", "before odd"}));
  // Give the failing threads time to unwind; the process must still be here
  // and able to start threads.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(spawn_named_thread("after", 0, [ch] { ch->send("after"); }).has_value());
  EXPECT_EQ(ch->recv_for(10s), "after");
}

// run_thread_body runs the body on the calling thread, since ran is set when it returns. It writes
// one stderr line for each failing body and nothing for one that returns, so two failures give two
// newlines.
TEST(Threads, RunThreadBodyLogsTheFailureOnOneLine) {
  ::testing::internal::CaptureStderr();
  run_thread_body("hello", [] { throw FatalError(kRandomFailed); });
  run_thread_body("udp", [] { throw 1; });
  bool ran = false;
  run_thread_body("quiet", [&] { ran = true; });
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_NE(log.find("hello"), std::string::npos) << log;
  EXPECT_NE(log.find("the system random generator failed"), std::string::npos) << log;
  EXPECT_NE(log.find("udp"), std::string::npos) << log;
  EXPECT_EQ(log.find("quiet"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// 8 threads × 20000 rounds must leave 160000 in both counters.
TEST(Locked, ConcurrentIncrementsAreNotLost) {
  Locked<long> counter;
  struct Pair {
    long a = 0;
    long b = 0;
  };
  Locked<Pair> pair;
  std::atomic<bool> torn{false};
  const int threads = 8;
  const int rounds = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        ++*counter.lock();
        // p holds the lock for the rest of the round, so another thread never sees a already
        // increased while b is not; the counter's guard was released at the end of the statement
        // before.
        auto p = pair.lock();
        ++p->a;
        if (p->a != p->b + 1) torn = true;
        ++p->b;
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter.snapshot(), threads * rounds);
  EXPECT_EQ(pair.snapshot().a, threads * rounds);
  EXPECT_FALSE(torn.load());
  // lock() also works through a const reference.
  const Locked<long>& read_only = counter;
  EXPECT_EQ(*read_only.lock(), threads * rounds);
}

// Readers check a == b under a read guard while writers increment both under a write guard; 4 ×
// 10000 gives 40000.
TEST(RwLocked, WritersExcludeReaders) {
  struct Pair {
    long a = 0;
    long b = 0;
  };
  RwLocked<Pair> pair;
  std::atomic<bool> stop{false};
  std::atomic<bool> torn{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        auto p = pair.read();
        if (p->a != p->b) torn = true;
      }
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto p = pair.write();
        ++p->a;
        ++p->b;
      }
    });
  for (auto& w : writers) w.join();
  // stop is set only after all writers finish, so the readers run during every write.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(pair.read()->a, 40000);
  EXPECT_FALSE(torn.load());
}

}  // namespace
}  // namespace brisvane
