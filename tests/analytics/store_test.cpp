/*
 * Tests the analytics file format. parse_stored and serialize_stored round-trip the canonical text
 * byte for byte, and load_stored and save_stored read and write the file itself. Malformed text,
 * oversized or deeply nested files, and names that are not regular files all yield a default
 * Stored and leave the file untouched. By contrast, a single event that fails validation is
 * dropped alone and the rest of the file is kept. The last test checks apply_reset_rule, which
 * clears a yes recorded at consent version 0.
 */
#include "analytics/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "support/temp_dir.hpp"

namespace brisvane {
namespace {

using testing::TempDir;

// Two lower-case UUIDs, reused below as install, event and session ids.
constexpr const char* kId1 = "0b0f3c5e-8a7d-4d21-9a3e-2f6b1c9d7e10";
constexpr const char* kId2 = "6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";

// One analytics.json as the program writes it.
const std::string kCanonical =
    R"({"consent":true,"consent_version":1,"install_id":"0b0f3c5e-8a7d-4d21-9a3e-2f6b1c9d7e10",)"
    R"("in_attempted":true,"opted_in":{"ts":1700000000000,"source":"settings"},)"
    R"("pending_in":null,"pending_out":{"ts":1700000000500,"source":"onboarding"},)"
    R"("queue":[{"event_id":"6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e","name":"transfer","ts":1700000001000,)"
    R"("session_id":"0b0f3c5e-8a7d-4d21-9a3e-2f6b1c9d7e10",)"
    R"("props":{"bytes":2048,"count":2,"direction":"receive","kind":"file","result":"fail","route":"remote"}},)"
    R"({"event_id":"11111111-2222-4333-8444-555555555555","name":"onboarding_answer","ts":18446744073709551615,)"
    R"("session_id":"11111111-2222-4333-8444-555555555555","props":{"answer":["a","b"],"question_id":"q"}}]})";

TEST(AnalyticsStore, WritesExactlyTheBytesItRead) {
  auto parsed = parse_stored(kCanonical);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->consent, true);
  EXPECT_EQ(parsed->install_id, kId1);
  EXPECT_EQ(parsed->pending_out, (Choice{1700000000500, "onboarding"}));
  ASSERT_EQ(parsed->queue.size(), 2u);
  EXPECT_EQ(parsed->queue[0].event_id, kId2);
  // The largest uint64 timestamp survives the round trip unchanged.
  EXPECT_EQ(parsed->queue[1].ts, 18446744073709551615u);
  // Serializing writes the top-level keys in a fixed order, choices as ts then source, events as
  // event_id, name, ts, session_id, props, and props keys sorted. That is why the text read comes
  // back unchanged.
  EXPECT_EQ(serialize_stored(*parsed), kCanonical);

  TempDir dir;
  ASSERT_TRUE(save_stored(dir / "analytics.json", *parsed));
  EXPECT_EQ(testing::read_bytes(dir / "analytics.json"), kCanonical);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "analytics.json").c_str(), &st), 0);
  // The saved file may be read and written only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_stored(dir / "analytics.json"), *parsed);
}

TEST(AnalyticsStore, DefaultsAreWrittenWithNullsAndAnEmptyQueue) {
  // Unset optional fields are written as null, consent_version as 0, in_attempted as false and the
  // queue as an empty array.
  EXPECT_EQ(serialize_stored(Stored{}),
            R"({"consent":null,"consent_version":0,"install_id":null,"in_attempted":false,)"
            R"("opted_in":null,"pending_in":null,"pending_out":null,"queue":[]})");
}

TEST(AnalyticsStore, TakesTheArrayFormMissingKeysAndUnknownKeys) {
  struct Case {
    const char* text;
    Stored want;
  };
  // In the array form the fields are positional, in the same order as the object keys. A choice is
  // [ts, source] and an event is a five-element array.
  Stored array_form;
  array_form.consent = false;
  array_form.consent_version = 1;
  array_form.install_id = kId1;
  array_form.in_attempted = true;
  array_form.pending_out = Choice{5, "settings"};
  array_form.queue.push_back(Event{kId2, "click", 7, kId1, Json{{"element_id", "x"}}});
  Stored only_consent;
  only_consent.consent = true;
  Stored with_event;
  with_event.queue.push_back(Event{kId2, "click", 7, kId1, Json::object()});
  // A record array shorter than its eight fields leaves the rest at their defaults, as "[true]"
  // and "[]" show, and unknown object keys are ignored.
  const Case cases[] = {
      {R"([false,1,"0b0f3c5e-8a7d-4d21-9a3e-2f6b1c9d7e10",true,null,null,[5,"settings"],)"
       R"([["6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e","click",7,"0b0f3c5e-8a7d-4d21-9a3e-2f6b1c9d7e10",{"element_id":"x"}]]])",
       array_form},
      {"[true]", only_consent},
      {"{}", Stored{}},
      {"[]", Stored{}},
      {R"({"consent":true,"future_key":[1,2,{"x":null}]})", only_consent},
      // Unknown keys inside an event are skipped as well; key order does not matter.
      {R"({"queue":[{"props":{},"extra":1,"ts":7,"session_id":"0b0f3c5e-8a7d-4d21-9a3e-2f6b1c9d7e10",)"
       R"("name":"click","event_id":"6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e"}]})",
       with_event},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_stored(c.text);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

// Each of these makes the whole file unreadable: the program starts from the
// defaults and leaves the file as it is until its next save.
TEST(AnalyticsStore, EveryBadFormGivesDefaultsAndLeavesTheFileAlone) {
  // A valid event, used to show that a non-object entry after it still spoils the whole file.
  const std::string ev = R"({"event_id":"e","name":"n","ts":1,"session_id":"s","props":{}})";
  // Reading fails on a duplicate key, a fractional or negative ts, or props that are not an
  // object. It also fails on an array of the wrong length, a value of the wrong type, or null
  // where the field has no null form. The same goes for a byte-order mark, trailing text, and a
  // top level that is neither an object nor an array.
  const std::string bad[] = {
      R"({"consent":true,"queue":[{"event_id":"e","name":"n","ts":1,"session_id":"s"}]})",  // no
                                                                                            // props
      R"({"consent":true,"consent":false})",  // repeated key
      R"({"queue":[{"event_id":"e","name":"n","ts":1,"ts":2,"session_id":"s","props":{}}]})",
      R"({"queue":[{"event_id":"e","name":"n","ts":1.5,"session_id":"s","props":{}}]})",
      R"({"queue":[{"event_id":"e","name":"n","ts":-1,"session_id":"s","props":{}}]})",
      R"({"queue":[{"event_id":"e","name":"n","ts":1,"session_id":"s","props":[]}]})",
      R"({"queue":[{"event_id":1,"name":"n","ts":1,"session_id":"s","props":{}}]})",
      R"({"queue":[["e","n",1,"s"]]})",       // an event array one short
      R"({"queue":[["e","n",1,"s",{},1]]})",  // one too long
      R"({"consent_version":4294967296})",
      R"({"consent_version":-1})",
      R"({"consent_version":null})",
      R"({"consent":"true"})",
      R"({"consent":1})",
      R"({"install_id":5})",
      R"({"in_attempted":null})",
      R"({"opted_in":{"ts":1}})",  // a choice without source
      R"({"opted_in":{"source":"settings"}})",
      R"({"pending_in":[1]})",
      R"({"pending_out":[1,"settings",2]})",
      R"({"pending_out":"settings"})",
      R"({"queue":null})",
      R"({"queue":{}})",
      R"({"queue":[)" + ev + R"(,5]})",
      R"([null,0,null,false,null,null,null,[],9])",  // a record array too long
      "\xEF\xBB\xBF{}",                              // a byte-order mark
      R"({"consent":true} x)",
      "",
      "null",
      "\"text\"",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_stored(text));
    TempDir dir;
    testing::write_bytes(dir / "analytics.json", text);
    // load_stored falls back to the defaults and does not rewrite the file it could not read.
    EXPECT_EQ(load_stored(dir / "analytics.json"), Stored{});
    EXPECT_EQ(testing::read_bytes(dir / "analytics.json"), text);
  }
}

// Builds one event object with ts fixed at 7; props is spliced in as raw JSON text.
std::string event_text(const std::string& id, const std::string& name, const std::string& session,
                       const std::string& props) {
  return R"({"event_id":")" + id + R"(","name":")" + name + R"(","ts":7,"session_id":")" + session +
         R"(","props":)" + props + "}";
}

// Events that the program could not have recorded are dropped one by one;
// the rest of the file stays.
TEST(AnalyticsStore, EventsTheProgramCouldNotHaveWrittenAreDropped) {
  struct Case {
    const char* name;
    std::string event;
    bool kept;
  };
  // Twenty one-letter strings, the most an answer list may hold.
  const std::string twenty = R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r","s","t")";
  const std::vector<Case> cases = {
      {"as recorded", event_text(kId2, "transfer", kId1, R"({"bytes":1,"count":2,"kind":"file"})"), true},
      {"upper-case UUIDs", event_text("6C1D2E3F-4A5B-4C6D-8E7F-901A2B3C4D5E", "click", kId1, "{}"), true},
      {"twenty answers", event_text(kId2, "onboarding_answer", kId1, R"({"answer":)" + twenty + "]}"), true},
      {"eight properties", event_text(kId2, "click", kId1, R"({"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1})"), true},
      {"event id not a UUID", event_text("e1", "click", kId1, "{}"), false},
      {"session not a UUID", event_text(kId2, "click", "s", "{}"), false},
      {"name not a token", event_text(kId2, "Click Here", kId1, "{}"), false},
      {"empty name", event_text(kId2, "", kId1, "{}"), false},
      {"property key not a token", event_text(kId2, "click", kId1, R"({"Element":"x"})"), false},
      {"property text not a token", event_text(kId2, "click", kId1, R"({"element_id":"/home/me"})"), false},
      {"negative number", event_text(kId2, "transfer", kId1, R"({"count":-1})"), false},
      {"fraction", event_text(kId2, "transfer", kId1, R"({"count":1.5})"), false},
      {"nested object", event_text(kId2, "click", kId1, R"({"element_id":{"a":"b"}})"), false},
      {"null value", event_text(kId2, "click", kId1, R"({"element_id":null})"), false},
      {"twenty-one answers", event_text(kId2, "onboarding_answer", kId1, R"({"answer":)" + twenty + R"(,"u"]})"), false},
      {"a list holding a number", event_text(kId2, "onboarding_answer", kId1, R"({"answer":["a",1]})"), false},
      {"nine properties", event_text(kId2, "click", kId1, R"({"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sits between two valid events. Checking that the first and last survive shows that
    // a bad event is dropped alone.
    const std::string good = event_text(kId1, "feature_used", kId2, R"({"feature":"key_saved"})");
    auto got = parse_stored(R"({"consent":true,"queue":[)" + good + "," + c.event + "," + good + "]}");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->consent, true);
    ASSERT_EQ(got->queue.size(), c.kept ? 3u : 2u);
    EXPECT_EQ(got->queue.front().name, "feature_used");
    EXPECT_EQ(got->queue.back().name, "feature_used");
  }
}

TEST(AnalyticsStore, KeepsTheNewestThousandEvents) {
  std::string text = R"({"consent":true,"consent_version":1,"queue":[)";
  // Event ids are zero-padded counters, so their order can be read from the id. The 37 bytes hold
  // the 36 UUID characters and the terminator.
  for (int i = 0; i < 1005; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    if (i) text += ",";
    text += event_text(id, "click", kId1, "{}");
  }
  text += "]}";
  auto got = parse_stored(text);
  ASSERT_TRUE(got);
  // The 1005 events are cut to 1000 by dropping the oldest five at the front, ids 0 to 4.
  ASSERT_EQ(got->queue.size(), 1000u);
  EXPECT_EQ(got->queue.front().event_id, "00000000-0000-4000-8000-000000000005");
  EXPECT_EQ(got->queue.back().event_id, "00000000-0000-4000-8000-000000001004");
}

TEST(AnalyticsStore, AnInstallIdThatIsNotUuidTextIsAbsent) {
  // The cases are empty, one character short, a trailing space, underscores for hyphens, and a
  // non-hex digit.
  for (const char* id : {"", "x", "0b0f3c5e-8a7d-4d21-9a3e-2f6b1c9d7e1", "0b0f3c5e-8a7d-4d21-9a3e-2f6b1c9d7e10 ",
                         "0b0f3c5e_8a7d_4d21_9a3e_2f6b1c9d7e10", "0b0f3c5e-8a7d-4d21-9a3e-2f6b1c9d7e1g"}) {
    SCOPED_TRACE(id);
    auto got = parse_stored(std::string(R"({"consent":true,"consent_version":1,"install_id":")") + id +
                            R"(","in_attempted":true})");
    ASSERT_TRUE(got);
    // An unusable install id is read as absent, and the rest of the record is still used.
    EXPECT_EQ(got->install_id, std::nullopt);
    EXPECT_EQ(got->consent, true);
    EXPECT_TRUE(got->in_attempted);
  }
}

TEST(AnalyticsStore, AFileOverTheSizeLimitGivesTheDefaults) {
  TempDir dir;
  const auto file = dir / "analytics.json";
  const std::string head = R"({"consent":true,"pad":")";
  const std::string tail = "\"}";
  // The padding is sized so that the whole text is exactly kMaxAnalyticsFileBytes long.
  std::string text = head + std::string(kMaxAnalyticsFileBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(text.size(), kMaxAnalyticsFileBytes);
  testing::write_bytes(file, text);
  EXPECT_EQ(load_stored(file).consent, true) << "a control: at the limit it is read";
  // Inserting inside the padded string keeps the JSON valid, so only the size, now one byte over,
  // makes the file unreadable.
  text.insert(head.size(), "x");
  testing::write_bytes(file, text);
  EXPECT_EQ(load_stored(file), Stored{});
}

// Deep nesting anywhere, even under a key that is skipped, makes the file
// unreadable: the defaults, no crash, the file left alone.
TEST(AnalyticsStore, ADeeplyNestedFileGivesTheDefaults) {
  TempDir dir;
  const auto file = dir / "analytics.json";
  // 65 nested arrays already exceed the reader's limit, and 100000 checks that far deeper input is
  // turned away the same way.
  for (std::size_t depth : {std::size_t{65}, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    const std::string nested = R"({"consent":true,"future_key":)" + std::string(depth, '[') +
                               std::string(depth, ']') + "}";
    testing::write_bytes(file, nested);
    EXPECT_EQ(load_stored(file), Stored{});
    EXPECT_EQ(testing::read_bytes(file), nested);
  }
  // A control: nesting within the reader's limit is read.
  const std::string shallow = R"({"consent":true,"future_key":)" + std::string(10, '[') +
                              std::string(10, ']') + "}";
  testing::write_bytes(file, shallow);
  EXPECT_EQ(load_stored(file).consent, true);
}

TEST(AnalyticsStore, ANameThatIsNoRegularFileGivesDefaultsWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "analytics.json").c_str(), 0600), 0);
  // Opening a FIFO for reading would wait for a writer forever.
  auto result = std::async(std::launch::async, [&] { return load_stored(dir / "analytics.json"); });
  // The load runs on another thread, and the test requires it to finish within 20 seconds.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result.get(), Stored{});

  TempDir dir2;
  // A directory with the file's name and a missing file both give the defaults.
  std::filesystem::create_directory(dir2 / "analytics.json");
  EXPECT_EQ(load_stored(dir2 / "analytics.json"), Stored{});
  EXPECT_EQ(load_stored(dir2 / "missing.json"), Stored{});
}

TEST(AnalyticsStore, ResetRuleAsksAgainOnlyForAnOldYes) {
  auto make = [](std::optional<bool> consent, std::uint32_t version) {
    Stored s;
    s.consent = consent;
    s.consent_version = version;
    s.install_id = kId1;
    s.in_attempted = true;
    s.opted_in = Choice{1, "settings"};
    s.pending_in = Choice{2, "settings"};
    s.pending_out = Choice{3, "onboarding"};
    s.queue.push_back(Event{kId2, "click", 4, kId1, Json::object()});
    return s;
  };
  struct Case {
    std::optional<bool> consent;
    std::uint32_t version;
    bool reset;
  };
  // Only consent true at version 0 resets. A yes at version 1 or later, a no, or no answer is left
  // alone.
  const Case cases[] = {
      {true, 0, true},   {true, 1, false},         {true, 7, false},
      {false, 0, false}, {std::nullopt, 0, false}, {false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "consent " << (c.consent ? (*c.consent ? "true" : "false") : "null")
                 << " version " << c.version);
    Stored s = make(c.consent, c.version);
    // apply_reset_rule reports whether it changed the record, and a record it leaves alone is
    // unchanged field for field.
    EXPECT_EQ(apply_reset_rule(s), c.reset);
    if (!c.reset) {
      EXPECT_EQ(s, make(c.consent, c.version));
      continue;
    }
    Stored want = make(c.consent, c.version);
    want.consent.reset();
    want.queue.clear();
    want.pending_in.reset();
    EXPECT_EQ(s, want);  // install id, opt-in, pending opt-out and in_attempted stay
  }
}

}  // namespace
}  // namespace brisvane
