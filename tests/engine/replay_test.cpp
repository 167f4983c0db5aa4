/*
 * Tests the replay guard: replay_check admits each IV once and puts it in flight, replay_release
 * takes it back out, and replay_commit moves it into the seen map with an expiry and writes that
 * map to relay-seen.json. The tests expect IVs to be lowercased on check and commit, while keys
 * read from the file stay as they stand. They also cover expiry, pruning and the size cap,
 * saturation at the top of the int64 range, and tolerance of a failed write. Further cases cover
 * locked use from many threads and how the loader copes with malformed files.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/replay.hpp"
#include "lib/json.hpp"
#include "support/temp_dir.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// A lowercase hex IV, so the case tests below can compare it with its upper-case spelling.
const std::string kIv = "00112233445566778899aabbccddeeff";

// Builds a state that points into the temp dir without reading anything, so every test starts with
// empty seen and in-flight sets.
ReplayState fresh(const TempDir& dir) {
  ReplayState s;
  s.path = dir / "relay-seen.json";
  return s;
}

TEST(Replay, SecondReceiptRefusedAndFileHoldsExpiry) {
  TempDir dir;
  ReplayState s = fresh(dir);
  const std::uint64_t now = 1'700'000'000'000;
  ASSERT_TRUE(replay_check(s, kIv, now));
  // A second check before commit or release is refused because the IV is already in flight.
  EXPECT_FALSE(replay_check(s, kIv, now));  // in flight
  // The stream time now-5000 is earlier than now, so the expiry is taken from now: now+87300000,
  // which the file must then hold.
  replay_commit(s, kIv, now - 5000, now);
  EXPECT_TRUE(s.in_flight.empty());
  EXPECT_FALSE(replay_check(s, kIv, now + 1));
  // The file is compact JSON with the single lowercase key and its expiry, with no spaces.
  EXPECT_EQ(read_bytes(dir / "relay-seen.json"),
            "{\"" + kIv + "\":" + std::to_string(now + 87300000) + "}");
  // The stream's own time counts when it is later than ours.
  replay_commit(s, "ab", now + 60000, now);
  // Here the stream time wins: now+60000+87300000.
  EXPECT_EQ(s.seen.at("ab"), static_cast<std::int64_t>(now + 60000 + 87300000));
}

TEST(Replay, IvCaseDoesNotMatter) {
  TempDir dir;
  ReplayState s = fresh(dir);
  const std::string upper = "00112233445566778899AABBCCDDEEFF";
  ASSERT_TRUE(replay_check(s, upper, 10));
  // Upper and lower spellings are one IV, so this lowercase check sees the upper-case one already
  // in flight.
  EXPECT_FALSE(replay_check(s, kIv, 10));
  replay_release(s, kIv);
  EXPECT_TRUE(s.in_flight.empty());
  ASSERT_TRUE(replay_check(s, kIv, 10));
  // Committing the upper-case spelling stores the lowercase key.
  replay_commit(s, upper, 10, 10);
  EXPECT_TRUE(s.seen.contains(kIv));
  EXPECT_FALSE(replay_check(s, upper, 11));
  EXPECT_FALSE(replay_check(s, kIv, 11));
}

TEST(Replay, ExpiryBoundary) {
  TempDir dir;
  ReplayState s = fresh(dir);
  s.seen["old"] = 1000;
  // An entry is refused while its expiry is at or after now.
  EXPECT_FALSE(replay_check(s, "old", 1000));  // expiry == now still refuses
  EXPECT_TRUE(replay_check(s, "OLD", 1001));   // one millisecond later it passes
  // The check does not prune; the stale entry stays until a commit.
  EXPECT_TRUE(s.seen.contains("old"));         // left for the next commit
  replay_release(s, "old");
  s.seen["edge"] = 1001;
  // The commit at now=1001 prunes entries whose expiry is below now. "old" (1000) goes, "edge"
  // (1001) stays, and "new" is added, which leaves two.
  replay_commit(s, "new", 0, 1001);
  EXPECT_FALSE(s.seen.contains("old"));
  EXPECT_TRUE(s.seen.contains("edge"));  // expiry == now is not pruned
  EXPECT_EQ(s.seen.size(), 2u);
}

TEST(Replay, ReleaseOfUnknownChangesNothingAndReleasedIvComesAgain) {
  TempDir dir;
  ReplayState s = fresh(dir);
  ASSERT_TRUE(replay_check(s, "a", 1));
  // Releasing an IV that is not in flight leaves the set as it was.
  replay_release(s, "zz");
  EXPECT_EQ(s.in_flight.size(), 1u);
  replay_release(s, "a");
  EXPECT_TRUE(replay_check(s, "a", 1));
  // Only commit writes the file, so after check and release it still does not exist.
  EXPECT_FALSE(fs::exists(dir / "relay-seen.json"));  // check and release never write
}

TEST(Replay, CapRemovesSmallestExpiry) {
  TempDir dir;
  ReplayState s = fresh(dir);
  const std::int64_t now = 1'000'000;
  // Fills seen exactly to the cap with expiries now+10, now+11, and so on, so k0 holds the
  // smallest.
  for (std::size_t i = 0; i < kReplayCap; ++i) s.seen["k" + std::to_string(i)] = now + 10 + static_cast<std::int64_t>(i);
  // Adding one more over the cap evicts the entry with the smallest expiry, k0, and keeps the size
  // at kReplayCap.
  replay_commit(s, "fresh", static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(now));
  EXPECT_EQ(s.seen.size(), kReplayCap);
  EXPECT_FALSE(s.seen.contains("k0"));
  EXPECT_TRUE(s.seen.contains("k1"));
  EXPECT_TRUE(s.seen.contains("fresh"));
  // What is on disk must parse back to the same map as memory.
  auto on_disk = parse_replay_seen(read_bytes(dir / "relay-seen.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, s.seen);
}

TEST(Replay, CapHoldsAfterLoadingMoreThanCap) {
  TempDir dir;
  Json big = Json::object();
  const std::int64_t now = 5'000'000;
  for (std::size_t i = 0; i < kReplayCap + 5; ++i)
    big["k" + std::to_string(i)] = now + 100 + static_cast<std::int64_t>(i);
  write_bytes(dir / "relay-seen.json", dump_json(big));
  ReplayState s = load_replay_state(dir.path());
  // Loading does not trim, so all cap+5 entries arrive.
  ASSERT_EQ(s.seen.size(), kReplayCap + 5);  // taken as it stands
  // With "x" added there are cap+6 entries, so the commit drops the six smallest expiries, k0 to
  // k5, and k6 survives.
  replay_commit(s, "x", static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(now));
  EXPECT_EQ(s.seen.size(), kReplayCap);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(s.seen.contains("k" + std::to_string(i))) << i;
  EXPECT_TRUE(s.seen.contains("k6"));
  EXPECT_TRUE(s.seen.contains("x"));
}

TEST(Replay, ExpirySaturates) {
  TempDir dir;
  ReplayState s = fresh(dir);
  // kMax-10 plus the expiry offset would overflow int64, so the stored expiry is clamped to kMax.
  replay_commit(s, "a", static_cast<std::uint64_t>(kMax - 10), 0);
  EXPECT_EQ(s.seen.at("a"), kMax);
  // A stream time above the int64 range clamps to kMax as well, and the file keeps that value.
  replay_commit(s, "b", std::numeric_limits<std::uint64_t>::max(), 0);
  EXPECT_EQ(s.seen.at("b"), kMax);
  EXPECT_EQ(parse_replay_seen(read_bytes(dir / "relay-seen.json"))->at("b"), kMax);
}

TEST(Replay, FailedWriteKeepsEntryInMemory) {
  TempDir dir;
  ReplayState s = fresh(dir);
  write_bytes(dir / "file", "x");
  // Writing fails because a path component is a regular file.
  s.path = dir / "file" / "relay-seen.json";  // its folder is a file
  ASSERT_TRUE(replay_check(s, "a", 5));
  // The commit still records the IV in memory, so the next check refuses it.
  replay_commit(s, "a", 5, 5);
  EXPECT_FALSE(replay_check(s, "a", 6));
}

TEST(Replay, OnlyOneOfManyThreadsPassesTheCheck) {
  TempDir dir;
  auto engine = engine_new(dir.path(), {});
  constexpr int kThreads = 8, kIvs = 200;
  // One atomic counter per IV counts how many threads passed its check.
  std::vector<std::atomic<int>> passed(kIvs);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIvs; ++i) {
        // Half the threads use capitals: still one IV.
        std::string iv = (t % 2 ? "IV-" : "iv-") + std::to_string(i);
        // The check runs on the engine's replay state under its lock. With no commit, a passed IV
        // stays in flight, so every later check of it fails.
        bool ok = replay_check(*engine->replay.lock(), iv, 100);
        if (ok) ++passed[i];
      }
    });
  for (auto& t : threads) t.join();
  // Each IV passes exactly once across the eight threads and both spellings.
  for (int i = 0; i < kIvs; ++i) EXPECT_EQ(passed[i].load(), 1) << i;
}

TEST(Replay, LoadingTable) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: absent
    ReplaySeen want;
  } cases[] = {
      {"absent", std::nullopt, {}},
      {"empty object", "{}", {}},
      {"empty file", "", {}},
      {"spaces", " \n{\"ab\":12 , \"cd\":-3}\t", {{"ab", 12}, {"cd", -3}}},
      {"float value", "{\"ab\":12,\"cd\":1.5}", {}},
      {"string value", "{\"ab\":\"12\"}", {}},
      {"above signed range", "{\"ab\":9223372036854775808}", {}},
      {"top of signed range", "{\"ab\":9223372036854775807}", {{"ab", kMax}}},
      {"duplicate key", "{\"ab\":1,\"cd\":2,\"ab\":3}", {{"ab", 3}, {"cd", 2}}},
      {"array", "[]", {}},
      {"trailing", "{} {}", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"ab\":1}", {}},
      {"keys as they stand", "{\"AB\":1}", {{"AB", 1}}},
  };
  // Each case gets a fresh dir, so an absent file really is absent.
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) write_bytes(dir / "relay-seen.json", *c.file);
    ReplayState s = load_replay_state(dir.path());
    // Any malformed input yields an empty map: empty, float, string or out-of-range values,
    // arrays, trailing data, or a byte-order mark. A duplicate key keeps its last value.
    EXPECT_EQ(s.seen, c.want) << c.name;
    EXPECT_EQ(s.path, dir / "relay-seen.json");
    EXPECT_TRUE(s.in_flight.empty());
  }
}

}  // namespace
}  // namespace brisvane
