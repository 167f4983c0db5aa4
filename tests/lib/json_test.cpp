/*
 * Tests the strict JSON reader and the writers. parse_json_strict accepts exactly one value with
 * only whitespace around it. It refuses duplicate keys and a byte order mark unless
 * JsonReadOptions relax them, and it always refuses invalid UTF-8 and nesting past kMaxJsonDepth.
 * It must refuse very deep input quickly on a 256 KiB thread. dump_json and dump_json_ascii
 * replace invalid UTF-8 instead of throwing and write output the strict reader reads back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/json.hpp"
#include "lib/threads.hpp"

namespace brisvane {
namespace {

using namespace std::string_literals;

// One input text and whether the strict reader must accept it.
struct StrictCase {
  std::string text;
  bool accepted;
};

TEST(StrictJson, AcceptsOneValueWithOnlyWhitespaceAround) {
  // Trailing text, a second value, an embedded NUL even after a complete value, comments, trailing
  // commas, single quotes and unclosed containers are all refused.
  const StrictCase cases[] = {
      {R"({"a":1,"b":[1,2,{"c":null}]})", true},
      {" \t\r\n{\"a\":1} \t\r\n", true},
      {"[]", true},
      {"\"x\"", true},
      {"0", true},
      {"", false},
      {" \n ", false},
      {R"({"a":1} x)", false},
      {"{}{}", false},
      {"1 2", false},
      {"[1],", false},
      {"{}\0"s, false},
      {"[1]\0garbage"s, false},
      {"{\"a\":\"x\0\"}"s, false},
      {"{} //", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{'a':1}", false},
      {"[1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_json_strict(c.text).has_value(), c.accepted) << c.text;
}

// Duplicates are found per object at any depth, even when both values are equal.
TEST(StrictJson, DuplicateKeysRefusedUnlessLastWins) {
  const StrictCase refused_by_default[] = {
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,"b":2,"a":1})", false},
      {R"({"o":{"k":1,"k":2}})", false},
      {R"([{"k":1},{"k":2,"k":3}])", false},
      // The same key in different objects is not a duplicate.
      {R"({"o":{"k":1},"p":{"k":2},"k":3})", true},
      {R"([{"k":1},{"k":2}])", true},
  };
  for (const auto& c : refused_by_default)
    EXPECT_EQ(parse_json_strict(c.text).has_value(), c.accepted) << c.text;

  // With LastWins each later value replaces the earlier one even when its type differs, as the
  // array under k gives way to an object.
  JsonReadOptions last_wins{.duplicates = DuplicateKeys::LastWins};
  auto v = parse_json_strict(R"({"a":1,"b":{"k":[1],"k":{"x":2}},"a":3})", last_wins);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, Json::parse(R"({"a":3,"b":{"k":{"x":2}}})"));
}

// Escapes, including a surrogate pair, become UTF-8, the largest 64-bit unsigned value stays
// exact, and all seven keys are present.
TEST(StrictJson, ParsedValueMatchesInput) {
  auto v = parse_json_strict(R"({"s":"\u00e9\ud83d\ude00","n":-12,"u":18446744073709551615,)"
                             R"("f":1.5,"t":true,"z":null,"a":[{"b":[]}]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["s"], "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ((*v)["n"], -12);
  EXPECT_EQ((*v)["u"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ((*v)["f"], 1.5);
  EXPECT_EQ((*v)["t"], true);
  EXPECT_TRUE((*v)["z"].is_null());
  EXPECT_TRUE((*v)["a"][0]["b"].is_array());
  EXPECT_EQ(v->size(), 7u);
}

// A leading mark is refused by default. BomRule::Skip allows one, and input without a mark still
// parses.
TEST(StrictJson, ByteOrderMarkRefusedOrSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_FALSE(parse_json_strict(bom + "{}").has_value());
  JsonReadOptions skip{.bom = BomRule::Skip};
  auto v = parse_json_strict(bom + R"({"a":1})", skip);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], 1);
  EXPECT_TRUE(parse_json_strict("{}", skip).has_value());
  // Only one mark, and only at the very start.
  EXPECT_FALSE(parse_json_strict(bom + bom + "{}", skip).has_value());
  EXPECT_FALSE(parse_json_strict(" " + bom + "{}", skip).has_value());
  EXPECT_FALSE(parse_json_strict("{}" + bom, skip).has_value());
}

// Bad bytes are refused whether they sit in a string value, in a key or after the value, and
// escaped lone surrogates count too.
TEST(StrictJson, InvalidUtf8Refused) {
  const std::string bad[] = {
      "\"\xFF\"",
      "\"a\xC3\"",                 // truncated sequence
      "\"\xC0\xAF\"",              // overlong
      "\"\xED\xA0\x80\"",          // encoded surrogate
      "\"\xF4\x90\x80\x80\"",      // beyond U+10FFFF
      "\"\\ud800\"",               // lone surrogate escape
      "{\"k\xFF\":1}",             // in a key
      "[1]\xFF",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_json_strict(text).has_value()) << text;
  // Valid two-, three- and four-byte sequences are accepted.
  EXPECT_TRUE(parse_json_strict("\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"").has_value());
}

// Wraps inner in depth copies of open and close, so nested(2, "[", "", "]") gives [[]].
std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(StrictJson, NestingDeeperThanTheLimitRefused) {
  ASSERT_EQ(kMaxJsonDepth, 64u);
  std::string wide = "[";
  // 1000 arrays, each 63 deep, inside one outer array: at most 64 levels open at once, though far
  // more containers in total.
  for (int i = 0; i < 1000; ++i) wide += (i ? "," : "") + nested(63, "[", "", "]");
  wide += "]";
  struct DepthCase {
    std::string text;
    bool accepted;
  };
  const DepthCase cases[] = {
      {nested(64, "[", "", "]"), true},
      {nested(65, "[", "", "]"), false},
      {nested(64, "{\"a\":", "1", "}"), true},
      {nested(65, "{\"a\":", "1", "}"), false},
      {nested(32, "[{\"a\":", "1", "}]"), true},     // 64 levels
      {nested(32, "[{\"a\":", "[]", "}]"), false},   // 65
      {nested(31, "[{\"a\":", "[[]]", "}]"), true},  // 62 and 2
      // Depth counts containers open at once, not how many were seen.
      {wide, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_json_strict(c.text).has_value(), c.accepted) << c.text.size();
}

TEST(StrictJson, DeepNestingRefusedQuicklyOnASmallStack) {
  // The engine's threads have 256 KiB stacks and read records from the
  // network, so reading must not recurse per nesting level, and a text of
  // brackets must be turned away without building a tree of it.
  const std::size_t depth = 2000000;
  // Two million levels. The unbalanced text lacks one closing bracket, and the object text has
  // 400000 levels.
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  std::string unbalanced = std::string(depth, '[') + std::string(depth - 1, ']');
  std::string objects = nested(depth / 5, "{\"a\":", "1", "}");

  auto done = std::make_shared<Channel<int>>();
  // The parse runs on a 256 KiB stack, and the test waits at most 30 seconds, so a stack overflow
  // or a slow parse fails the test.
  auto spawned = spawn_named_thread("deep-json", 256 * 1024, [=] {
    int result = 0;
    // Each refusal sets its own bit, so 7 means all three were refused.
    if (!parse_json_strict(deep).has_value()) result |= 1;
    if (!parse_json_strict(unbalanced).has_value()) result |= 2;
    if (!parse_json_strict(objects).has_value()) result |= 4;
    done->send(result);
  });
  ASSERT_TRUE(spawned.has_value());
  auto result = done->recv_for(std::chrono::seconds(30));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
}

TEST(DumpJson, InvalidUtf8BecomesReplacementCharacter) {
  Json j = {{"k\xFF", "a\xC3" "b"}};
  std::string out;
  ASSERT_NO_THROW(out = dump_json(j));
  EXPECT_EQ(out, "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD" "b\"}");
  EXPECT_EQ(dump_json_ascii(j), R"({"k\ufffd":"a\ufffdb"})");

  // OrderedJson keeps insertion order, z before a, where Json writes its keys sorted.
  OrderedJson o;
  o["z"] = "\xFF";
  o["a"] = 1;
  EXPECT_EQ(dump_json(o), "{\"z\":\"\xEF\xBF\xBD\",\"a\":1}");
}

TEST(DumpJson, OutputReadsBackStrictly) {
  Json j = {{"b", {1, 2}}, {"a", "\xC3\xA9\n\"\\"}, {"c", nullptr}};
  // Indent -1 gives compact output and 2 gives indented output, and both must read back equal.
  for (int indent : {-1, 2}) {
    auto back = parse_json_strict(dump_json(j, indent));
    ASSERT_TRUE(back.has_value()) << indent;
    EXPECT_EQ(*back, j);
  }
  // Keys come out sorted, and non-ASCII stays raw UTF-8 while newline, quote and backslash are
  // escaped.
  EXPECT_EQ(dump_json(j), R"({"a":"é\n\"\\","b":[1,2],"c":null})");
  EXPECT_EQ(dump_json(Json{{"x", 1}}, 2), "{\n  \"x\": 1\n}");
}

}  // namespace
}  // namespace brisvane
