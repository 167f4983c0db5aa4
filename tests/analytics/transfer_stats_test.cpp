/*
 * Tests how transfer statistics are counted, rounded and turned into queued "transfer" events.
 * add_transfer_stat folds each transfer into per-key totals, and round_reported_bytes coarsens the
 * byte totals. flush_transfer_events, called on the locked analytics state, empties the totals
 * into one event per key. The fixture tests also follow the statistics through opt-out, opt-in and
 * save_at_quit.
 */
#include "analytics/transfer_stats.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "fixture.hpp"

namespace brisvane {
namespace {

using testing::AnalyticsFixture;

TEST(TransferStats, RoundingTable) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t k2_50 = std::uint64_t{1} << 50;
  // Zero stays zero. Any other value rounds up to a power of two of at least 1024 and is held at
  // 2^50, so 1025 becomes 2048 and 5000000 becomes 8388608, which is 2^23.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0},
      {1, 1024},
      {1023, 1024},
      {1024, 1024},
      {1025, 2048},
      {2048, 2048},
      {5000000, 8388608},
      {k2_50 - 1, k2_50},
      {k2_50, k2_50},
      {k2_50 + 1, k2_50},
      {std::uint64_t{1} << 60, k2_50},
      {(std::uint64_t{1} << 63) + 1, k2_50},
      {kMax, k2_50},
  };
  for (auto [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(round_reported_bytes(in), want);
  }
}

TEST(TransferStats, CountsCapAndBytesSaturate) {
  TransferStats stats;
  const TransferKey key{"clipboard_text", "send", "lan", true};
  // 100001 additions of 3 bytes each, one more than the count's cap.
  for (int i = 0; i < 100001; ++i) add_transfer_stat(stats, key, 3);
  EXPECT_EQ(stats[key].count, 100000u);
  EXPECT_EQ(stats[key].bytes, 300003u);  // bytes keep adding past the count's cap
  // Bytes stop at the uint64 maximum instead of wrapping, both when one addition crosses it and
  // when the total is already there.
  add_transfer_stat(stats, key, std::numeric_limits<std::uint64_t>::max() - 10);
  EXPECT_EQ(stats[key].bytes, std::numeric_limits<std::uint64_t>::max());
  add_transfer_stat(stats, key, 1);
  EXPECT_EQ(stats[key].bytes, std::numeric_limits<std::uint64_t>::max());
}

struct TransferEventsTest : ::testing::Test, AnalyticsFixture {
  void SetUp() override {
    analytics->opt_in("settings");
    // Emptying the queue leaves only flushed transfer events to read.
    analytics->lock()->stored.queue.clear();
  }
  std::vector<Json> flushed_props() {
    auto g = analytics->lock();
    // Flushes under the lock, passing the current wall time.
    flush_transfer_events(*g, wall->load());
    EXPECT_TRUE(g->transfer_stats.empty());
    std::vector<Json> out;
    for (const Event& e : g->stored.queue) {
      EXPECT_EQ(e.name, "transfer");
      out.push_back(e.props);
    }
    // Emptied after reading, so each call sees only the events its own flush queued.
    g->stored.queue.clear();
    return out;
  }
};

TEST_F(TransferEventsTest, OneEventPerKeyInKeyOrder) {
  using events::Transfer;
  analytics->add_transfer(Transfer{"file", "send", "lan", 5000000, true});
  analytics->add_transfer(Transfer{"file", "receive", "remote", 700, false});
  analytics->add_transfer(Transfer{"file", "receive", "remote", 800, false});
  analytics->add_transfer(Transfer{"file", "receive", "remote", 0, true});
  analytics->add_transfer(Transfer{"clipboard_text", "send", "lan", 0, true});
  analytics->add_transfer(Transfer{"clipboard_image", "send", "remote", 2000, true});
  // Events come out sorted by kind, then direction, with a failed result before an ok one. The two
  // failed file receives merge into count 2, and their 700 + 800 = 1500 bytes are reported as
  // 2048.
  const std::vector<Json> want = {
      {{"bytes", 2048},
       {"count", 1},
       {"direction", "send"},
       {"kind", "clipboard_image"},
       {"result", "ok"},
       {"route", "remote"}},
      {{"bytes", 0},
       {"count", 1},
       {"direction", "send"},
       {"kind", "clipboard_text"},
       {"result", "ok"},
       {"route", "lan"}},
      {{"bytes", 2048},
       {"count", 2},
       {"direction", "receive"},
       {"kind", "file"},
       {"result", "fail"},
       {"route", "remote"}},
      {{"bytes", 0},
       {"count", 1},
       {"direction", "receive"},
       {"kind", "file"},
       {"result", "ok"},
       {"route", "remote"}},
      {{"bytes", 8388608},
       {"count", 1},
       {"direction", "send"},
       {"kind", "file"},
       {"result", "ok"},
       {"route", "lan"}},
  };
  EXPECT_EQ(flushed_props(), want);
  // A second flush finds the totals empty and queues nothing.
  EXPECT_TRUE(flushed_props().empty());
}

TEST_F(TransferEventsTest, CountingStartsAfreshAfterOptInAndQuitSavesIt) {
  using events::Transfer;
  analytics->add_transfer(Transfer{"file", "send", "lan", 10, true});
  // The transfer counted before opt_out is discarded, and the one after it is not counted, as the
  // final count of 1 shows.
  analytics->opt_out("settings");
  analytics->add_transfer(Transfer{"file", "send", "lan", 10, true});
  // Removing the file first shows whether save_at_quit writes anything.
  std::filesystem::remove(file());
  analytics->save_at_quit();  // with the consent off quit writes nothing
  EXPECT_FALSE(std::filesystem::exists(file()));
  analytics->opt_in("settings");
  analytics->add_transfer(Transfer{"file", "send", "lan", 10, true});
  // With consent on, save_at_quit turns the totals into a queued event, empties them and saves the
  // file.
  analytics->save_at_quit();
  Stored s = on_disk();
  ASSERT_EQ(s.queue.size(), 2u);  // consent_change, then the one transfer counted after it
  EXPECT_EQ(s.queue[1].props["count"], 1);
  EXPECT_TRUE(analytics->lock()->transfer_stats.empty());
}

}  // namespace
}  // namespace brisvane
