/*
 * Checks the history store end to end. serialize_entry and serialize_history must give exact
 * bytes, and parse_history must accept only arrays of well-typed entries. load_history falls back
 * to an empty list on any unusable file. Through an engine made by engine_new, history_add and
 * history_add_error put the newest entry first, rewrite history.json on each change, report added
 * entries through the event callback and trim to 200 on the next add. clear_history writes an
 * empty array without an event.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "history.hpp"
#include "lib/json.hpp"
#include "paths.hpp"
#include "support/temp_dir.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::test_data;
using testing::write_bytes;

// Non-ASCII text, quotes and a backslash exercise escaping, and one entry with a path and one
// without cover the optional path key. Listed newest first, as the store keeps them.
HistoryList two_entries() {
  return {
      Entry{1734000000123, "received", "Photo \"Paris\" from Zoë",
            "/home/tester/Downloads/Paris – Nuit.png"},
      Entry{1733999999000, "error", "Clipboard from Kévin\\PC not copied: busy", std::nullopt},
  };
}

// A byte-for-byte match pins the output format, and parsing the golden text must give back equal
// entries, so both directions agree.
TEST(HistoryFile, GoldenBytesWithAndWithoutPath) {
  std::string golden = read_bytes(test_data("history", "two_entries.json"));
  // Guards against comparing with an empty golden text.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(serialize_history(two_entries()), golden);
  auto back = parse_history(golden);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, two_entries());
}

TEST(HistoryFile, EntryWithoutPathHasNoPathKey) {
  // Keys come in the order ts, kind, text, path, and an absent path is left out rather than
  // written as null.
  EXPECT_EQ(serialize_entry(Entry{5, "info", "hi", std::nullopt}),
            R"({"ts":5,"kind":"info","text":"hi"})");
  EXPECT_EQ(serialize_entry(Entry{5, "sent", "f", "/a b"}),
            R"({"ts":5,"kind":"sent","text":"f","path":"/a b"})");
  // An empty list is exactly the two characters of an empty array, with no whitespace.
  EXPECT_EQ(serialize_history({}), "[]");
}

TEST(HistoryFile, SerialisingInvalidUtf8NeverThrows) {
  // Each of the two invalid bytes gets its own replacement character instead of making the writer
  // throw.
  std::string out = serialize_entry(Entry{1, "info", "bad \xFF\xFE end", std::nullopt});
  EXPECT_EQ(out, "{\"ts\":1,\"kind\":\"info\",\"text\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\"}");
}

// Parsing accepts surrounding whitespace, a null path and unknown keys. It refuses missing ts or
// text, a ts that is negative, fractional or a string, a wrongly typed kind or path, duplicate
// keys, trailing text, a leading byte order mark, a non-array top level, non-object items and
// empty input.
TEST(HistoryFile, ReadingTable) {
  struct Case {
    const char* text;
    std::optional<std::size_t> count;  // nothing: the parse must fail
  } cases[] = {
      {"[]", 0},
      {" [ {\"ts\":1,\"kind\":\"info\",\"text\":\"a\",\"path\":null,\"extra\":{}} ]\n", 1},
      {"[{\"ts\":1,\"kind\":\"info\"}]", std::nullopt},
      {"[{\"kind\":\"info\",\"text\":\"a\"}]", std::nullopt},
      {"[{\"ts\":-1,\"kind\":\"info\",\"text\":\"a\"}]", std::nullopt},
      {"[{\"ts\":1.5,\"kind\":\"info\",\"text\":\"a\"}]", std::nullopt},
      {"[{\"ts\":\"1\",\"kind\":\"info\",\"text\":\"a\"}]", std::nullopt},
      {"[{\"ts\":1,\"kind\":2,\"text\":\"a\"}]", std::nullopt},
      {"[{\"ts\":1,\"kind\":\"info\",\"text\":\"a\",\"path\":3}]", std::nullopt},
      {"[{\"ts\":1,\"ts\":2,\"kind\":\"info\",\"text\":\"a\"}]", std::nullopt},
      {"[{\"ts\":1,\"kind\":\"info\",\"text\":\"a\"}] x", std::nullopt},
      {"\xEF\xBB\xBF[]", std::nullopt},
      {"{}", std::nullopt},
      {"[1]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = parse_history(c.text);
    ASSERT_EQ(h.has_value(), c.count.has_value()) << c.text;
    if (h) {
      EXPECT_EQ(h->size(), *c.count) << c.text;
      // The only accepted non-empty case has path null, which must come back as no path, not an
      // empty string.
      if (!h->empty()) {
        EXPECT_FALSE(h->front().path.has_value());
      }
    }
  }
}

// A missing file, a file that fails to parse and a directory under the file's name all give an
// empty list, never an error.
TEST(HistoryFile, UnusableFileGivesEmptyHistory) {
  TempDir dir;
  EXPECT_TRUE(load_history(dir.path()).empty());
  write_bytes(dir / "history.json", "[{\"ts\":1,\"kind\":\"info\"}]");
  EXPECT_TRUE(load_history(dir.path()).empty());
  // The file is removed first so that a directory can take its name.
  fs::remove(dir / "history.json");
  fs::create_directory(dir / "history.json");
  EXPECT_TRUE(load_history(dir.path()).empty());
}

// Builds n entries in file order with falling timestamps. For n = 250, entry 0 has ts 1250 and
// entry 249 has ts 1001.
std::string many_entries(std::size_t n) {
  OrderedJson arr = OrderedJson::array();
  for (std::size_t i = 0; i < n; ++i)
    arr.push_back({{"ts", 1000 + n - i}, {"kind", "info"}, {"text", "entry " + std::to_string(i)}});
  return dump_json(arr);
}

// Loading keeps all 250 entries, so the limit is applied only when an add happens.
TEST(HistoryList, LoadsAllThenNextAddCutsTo200) {
  TempDir dir;
  write_bytes(dir / "history.json", many_entries(250));
  auto engine = engine_new(dir.path(), {});
  auto before = history_snapshot(*engine);
  ASSERT_EQ(before.size(), 250u);
  EXPECT_EQ(before.front().text, "entry 0");  // file order kept
  EXPECT_EQ(before.back().text, "entry 249");

  // 251 entries are cut to 200: the new one plus entry 0 to entry 198, so the 51 oldest, 199 to
  // 249, are dropped from the end.
  history_add(*engine, "sent", "new one");
  auto after = history_snapshot(*engine);
  ASSERT_EQ(after.size(), 200u);
  EXPECT_EQ(after.front().text, "new one");
  EXPECT_EQ(after.back().text, "entry 198");
  // The file written after the add holds exactly the trimmed in-memory list.
  auto on_disk = parse_history(read_bytes(dir / "history.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(std::vector<Entry>(on_disk->begin(), on_disk->end()), after);
}

TEST(HistoryList, AddStoresPathAndReportsEntry) {
  TempDir dir;
  std::vector<Entry> reported;
  std::mutex m;
  auto engine = engine_new(dir.path(), [&](EngineEvent ev) {
    // Only History events are collected; any other event is ignored.
    if (auto* h = std::get_if<events::History>(&ev)) {
      std::lock_guard lk(m);
      reported.push_back(h->entry);
    }
  });
  // Reading the clock before and after the add bounds the entry's timestamp, so ts is taken at the
  // time of the add.
  std::uint64_t before = now_ms();
  history_add(*engine, "received", "file.txt from A", fs::path("/tmp/in/file.txt"));
  history_add_error(*engine, "It failed");
  auto list = history_snapshot(*engine);
  ASSERT_EQ(list.size(), 2u);
  // The later add, the error, sits at index 0. history_add_error sets kind to error and stores no
  // path.
  EXPECT_EQ(list[0].kind, "error");
  EXPECT_EQ(list[0].text, "It failed");
  EXPECT_FALSE(list[0].path);
  EXPECT_EQ(list[1].path, std::optional<std::string>("/tmp/in/file.txt"));
  EXPECT_GE(list[1].ts, before);
  EXPECT_LE(list[1].ts, now_ms());
  ASSERT_EQ(reported.size(), 2u);
  // Events come in the order of the adds, which is the reverse of the list order, and carry the
  // same entries as the list.
  EXPECT_EQ(reported[0], list[1]);
  EXPECT_EQ(reported[1], list[0]);
  // The file holds exactly what serialize_history makes of the in-memory list.
  EXPECT_EQ(read_bytes(dir / "history.json"),
            serialize_history(HistoryList(list.begin(), list.end())));
}

// Text and path bytes that are not UTF-8 are replaced when the entry is added. The later add still
// writes a file that parses, and memory and file agree.
TEST(HistoryList, InvalidUtf8NeverBlocksLaterSaves) {
  TempDir dir;
  auto engine = engine_new(dir.path(), {});
  std::string bad_path = "/tmp/caf\xE9.txt";  // Latin-1 name on disk
  history_add(*engine, "received", "from \xC3", fs::path(bad_path));
  history_add(*engine, "info", "later");
  auto on_disk = parse_history(read_bytes(dir / "history.json"));
  ASSERT_TRUE(on_disk);
  ASSERT_EQ(on_disk->size(), 2u);
  EXPECT_EQ((*on_disk)[0].text, "later");
  // The lone lead byte at the end of the text becomes one replacement character.
  EXPECT_EQ((*on_disk)[1].text, "from \xEF\xBF\xBD");
  EXPECT_EQ((*on_disk)[1].path, std::optional<std::string>("/tmp/caf\xEF\xBF\xBD.txt"));
  // What memory holds is what the file holds.
  EXPECT_EQ(history_snapshot(*engine)[1], (*on_disk)[1]);
}

// Two threads add at once, repeated 20 times to give a race a chance to show. Whatever order they
// land in, both entries must be in the file and in memory, in the same order.
TEST(HistoryList, ConcurrentAddsBothLandInOrder) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    auto engine = engine_new(dir.path(), {});
    std::thread a([&] { history_add(*engine, "sent", "from a"); });
    std::thread b([&] { history_add(*engine, "sent", "from b"); });
    a.join();
    b.join();
    auto on_disk = parse_history(read_bytes(dir / "history.json"));
    ASSERT_TRUE(on_disk);
    ASSERT_EQ(on_disk->size(), 2u);
    auto list = history_snapshot(*engine);
    EXPECT_EQ(std::vector<Entry>(on_disk->begin(), on_disk->end()), list);
    // Distinct texts show that neither add overwrote the other.
    EXPECT_NE(list[0].text, list[1].text);
  }
}

// Clearing empties memory and writes an empty array. Unlike an add, it sends no event, so the
// count stays at the 1 from the add.
TEST(HistoryList, ClearWritesEmptyArrayWithoutEvent) {
  TempDir dir;
  int events_seen = 0;
  auto engine = engine_new(dir.path(), [&](EngineEvent) { ++events_seen; });
  history_add(*engine, "info", "one");
  EXPECT_EQ(events_seen, 1);
  clear_history(*engine);
  EXPECT_EQ(events_seen, 1);
  EXPECT_TRUE(history_snapshot(*engine).empty());
  EXPECT_EQ(read_bytes(dir / "history.json"), "[]");
}

}  // namespace
}  // namespace brisvane
