// The header reader: every check at its boundary, and the header's JSON form.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "proto/transfer.hpp"
#include "transfer_fixtures.hpp"

namespace brisvane {
namespace {

using test::framed;
using test::kBlobMaxAge;
using test::kLanMaxAge;
using test::kNow;

// Largest 64-bit value, used to push ts, now, size and max_age to the very edge of their range.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Builds a compact header with fixed from, fromName and iv; `extra` is spliced in just before the
// closing brace, so it has to begin with a comma to stay valid JSON.
std::string json_header(std::string_view type, std::uint64_t ts, std::uint64_t size,
                        std::string_view extra = "") {
  return std::string(R"({"type":")") + std::string(type) +
         R"(","from":"dev-1","fromName":"Laptop","ts":)" + std::to_string(ts) +
         R"(,"iv":"00112233445566778899aabbccddeeff","size":)" + std::to_string(size) +
         std::string(extra) + "}";
}

// A header with one raw JSON fragment for `ts` (to try what is not a number).
std::string with_ts_text(std::string_view ts) {
  // Leaves out from and fromName, which the reader accepts as empty strings, so only the ts
  // fragment decides the outcome.
  return std::string(R"({"type":"file","ts":)") + std::string(ts) +
         R"(,"iv":"00112233445566778899aabbccddeeff","size":1})";
}

// One table row: the stream to read, the clock and age limit to read it with, and what must come
// out. `error` holds the exact message text, and every refusal is also expected to carry
// IoKind::InvalidData.
struct HeaderCase {
  std::string name;
  Bytes input;
  std::uint64_t now = kNow;
  std::uint64_t max_age = kLanMaxAge;
  std::optional<std::string> error = {};  // nullopt: accepted
  // Extra checks on the parsed header, run only for accepted rows.
  std::function<void(const Header&)> verify = {};
  std::optional<std::size_t> consumed = {};  // bytes the reader may take
};

// Lets gtest print a row by its name instead of dumping the byte vector of its input.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// A stream that ends right after the header, with no body bytes behind it.
Bytes text_stream(std::string_view header) { return framed(header); }

// The exact refusal text for a clock outside the window; the sender's fromName goes in verbatim,
// even when it is empty.
std::string clock_error(std::string_view name) {
  return "Clock of " + std::string(name) + " is off by more than 15 minutes";
}

// Frames `header` normally, then overwrites bytes 4 to 7 with `len` big-endian, so the declared
// length can disagree with the bytes that follow; e.g. 65537 = 0x00010001 gives 00 01 00 01.
Bytes with_length(std::uint32_t len, std::string_view header) {
  Bytes b = framed(header);
  b[4] = static_cast<std::uint8_t>(len >> 24);
  b[5] = static_cast<std::uint8_t>(len >> 16);
  b[6] = static_cast<std::uint8_t>(len >> 8);
  b[7] = static_cast<std::uint8_t>(len);
  return b;
}

// `ok` is an accepted file header at kNow with size 10; most rows vary one thing from it.
std::vector<HeaderCase> header_cases() {
  const std::string ok = json_header("file", kNow, 10);
  std::vector<HeaderCase> v;
  auto add = [&](HeaderCase c) { v.push_back(std::move(c)); };

  // Magic and length.
  {
    Bytes b = framed(ok);
    // Changes only the last magic byte ("BRV1" becomes "BRV2"), so the first three bytes still
    // match.
    b[3] = '2';
    add({.name = "wrong_magic", .input = b, .error = "Not a Brisvane connection"});
  }
  // consumed = 8: a bad length is refused before any header byte is read.
  add({.name = "length_0", .input = with_length(0, ok), .error = "Bad header length",
       .consumed = 8});
  // 65537 is one over the limit. The header is padded out to that size, so the refusal comes from
  // the length field alone and nothing past it is read.
  add({.name = "length_65537", .input = with_length(65537, ok + std::string(65537 - ok.size(), ' ')),
       .error = "Bad header length", .consumed = 8});
  // Length 1 passes the length check. The reader takes that one byte (8 + 1 = 9) and only then
  // fails on the incomplete JSON.
  add({.name = "length_1_is_read", .input = framed("{"), .error = "Bad header", .consumed = 9});
  // 65536 is the largest accepted length. The trailing spaces are JSON whitespace, and exactly 8 +
  // 65536 bytes are taken.
  add({.name = "length_65536_is_read", .input = framed(ok + std::string(65536 - ok.size(), ' ')),
       .verify = [](const Header& h) { EXPECT_EQ(h.size, 10u); }, .consumed = 8 + 65536});

  // JSON shape.
  add({.name = "plain", .input = text_stream(ok), .verify = [](const Header& h) {
         EXPECT_EQ(h.type, "file");
         EXPECT_EQ(h.from, "dev-1");
         EXPECT_EQ(h.from_name, "Laptop");
         EXPECT_EQ(h.ts, kNow);
         EXPECT_EQ(h.iv, "00112233445566778899aabbccddeeff");
         EXPECT_EQ(h.size, 10u);
         // None of mime, name or dir is set when their keys are absent.
         EXPECT_FALSE(h.mime || h.name || h.dir);
       }});
  // Keys may come in any order, unknown keys with nested values are skipped, and whitespace
  // before, inside and after the object is allowed.
  add({.name = "any_order_unknown_keys_whitespace",
       .input = text_stream(
           " \r\n\t{ \"size\" : 7 , \"zz\" : {\"nested\":[1,2,null]}, \"iv\":\"ab\", "
           "\"ts\":" + std::to_string(kNow) + ", \"mime\":\"text/plain\", \"type\":\"clip\" }\n "),
       .verify = [](const Header& h) {
         EXPECT_EQ(h.type, "clip");
         EXPECT_EQ(h.size, 7u);
         EXPECT_EQ(h.iv, "ab");  // the IV is checked later, not here
         EXPECT_EQ(h.mime, "text/plain");
         // Absent from and fromName read as empty strings, not as errors.
         EXPECT_EQ(h.from, "");
         EXPECT_EQ(h.from_name, "");
       }});
  // A JSON null for an optional field counts as absent.
  add({.name = "null_optionals_are_absent",
       .input = text_stream(json_header("file", kNow, 1, R"(,"mime":null,"name":null,"dir":null)")),
       .verify = [](const Header& h) { EXPECT_FALSE(h.mime || h.name || h.dir); }});
  // Escaped quotes are decoded, so name holds the plain characters.
  add({.name = "optionals_read",
       .input = text_stream(json_header("file", kNow, 1, R"(,"name":"a \"b\".txt","dir":"x/y")")),
       .verify = [](const Header& h) {
         EXPECT_EQ(h.name, "a \"b\".txt");
         EXPECT_EQ(h.dir, "x/y");
       }});
  // Only type, ts, iv and size are required.
  add({.name = "missing_from_and_fromName",
       .input = text_stream(R"({"type":"file","ts":)" + std::to_string(kNow) +
                            R"(,"iv":"00","size":3})"),
       .verify = [](const Header& h) {
         EXPECT_EQ(h.from, "");
         EXPECT_EQ(h.from_name, "");
       }});
  const std::string ts = std::to_string(kNow);
  // Each shape is refused with the same plain "Bad header": a missing required key, a duplicate
  // (even of an unknown key), a byte-order mark, anything but one single object, or invalid UTF-8.
  // So is a ts that is not a plain unsigned integer fitting in 64 bits (-0, 1700000000000.0, 17e11
  // and 2^64 all fail), and any wrong value type, including null for from, which may be absent but
  // not null.
  for (auto [label, text] : std::vector<std::pair<std::string, std::string>>{
           {"missing_ts", R"({"type":"file","iv":"00","size":3})"},
           {"missing_iv", R"({"type":"file","ts":)" + ts + R"(,"size":3})"},
           {"missing_size", R"({"type":"file","ts":)" + ts + R"(,"iv":"00"})"},
           {"missing_type", R"({"ts":)" + ts + R"(,"iv":"00","size":3})"},
           {"duplicate_key", json_header("file", kNow, 1, R"(,"size":1)")},
           {"duplicate_unknown_key", json_header("file", kNow, 1, R"(,"x":1,"x":1)")},
           {"bom", "\xEF\xBB\xBF" + ok},
           {"not_an_object", "[" + ok + "]"},
           {"trailing_garbage", ok + " x"},
           {"two_objects", ok + ok},
           {"invalid_utf8", json_header("file", kNow, 1, ",\"name\":\"a\xFF\"")},
           {"ts_negative", with_ts_text("-1")},
           {"ts_minus_zero", with_ts_text("-0")},
           {"ts_float", with_ts_text("1700000000000.0")},
           {"ts_exponent", with_ts_text("17e11")},
           {"ts_string", with_ts_text("\"1700000000000\"")},
           {"ts_null", with_ts_text("null")},
           {"ts_above_u64", with_ts_text("18446744073709551616")},
           {"size_negative", R"({"type":"file","ts":)" + ts + R"(,"iv":"00","size":-1})"},
           {"type_not_string", R"({"type":1,"ts":)" + ts + R"(,"iv":"00","size":3})"},
           {"iv_not_string", R"({"type":"file","ts":)" + ts + R"(,"iv":12,"size":3})"},
           {"from_null", R"({"type":"file","from":null,"ts":)" + ts + R"(,"iv":"00","size":3})"},
           {"fromName_number", R"({"type":"file","fromName":5,"ts":)" + ts + R"(,"iv":"00","size":3})"},
           {"name_number", json_header("file", kNow, 1, R"(,"name":5)")},
       }) {
    // Every row here uses the default clock and the LAN age limit.
    add({.name = label, .input = text_stream(text), .error = "Bad header"});
  }

  // Clock window: 900000 ms ahead at most, max_age behind at most.
  add({.name = "lead_900000", .input = text_stream(json_header("file", kNow + 900000, 1))});
  // One millisecond past the 900000 ms lead limit is refused.
  add({.name = "lead_900001", .input = text_stream(json_header("file", kNow + 900001, 1)),
       .error = clock_error("Laptop")});
  // The LAN age limit is inclusive: exactly 900000 ms old passes, one more does not.
  add({.name = "lan_age_900000", .input = text_stream(json_header("file", kNow - 900000, 1))});
  add({.name = "lan_age_900001", .input = text_stream(json_header("file", kNow - 900001, 1)),
       .error = clock_error("Laptop")});
  // With the larger blob age limit, a header 86400000 ms old still passes.
  add({.name = "blob_age_24h", .input = text_stream(json_header("file", kNow - 86400000, 1)),
       .max_age = kBlobMaxAge});
  add({.name = "blob_age_87300000",
       .input = text_stream(json_header("file", kNow - 87300000, 1)), .max_age = kBlobMaxAge});
  // kBlobMaxAge is inclusive as well: 87300000 passes, 87300001 does not.
  add({.name = "blob_age_87300001",
       .input = text_stream(json_header("file", kNow - 87300001, 1)), .max_age = kBlobMaxAge,
       .error = clock_error("Laptop")});
  // The lead limit stays at 900000 ms when max_age is raised; only the age side widens.
  add({.name = "blob_lead_still_900000",
       .input = text_stream(json_header("file", kNow + 900001, 1)), .max_age = kBlobMaxAge,
       .error = clock_error("Laptop")});
  // Far-off clocks must saturate, not wrap into the window.
  add({.name = "ts_u64_max", .input = text_stream(json_header("file", kU64Max, 1)),
       .error = clock_error("Laptop")});
  // With now at 0 the distance spans the full 64-bit range, and any arithmetic that wraps would
  // land inside the window.
  add({.name = "ts_u64_max_now_0", .input = text_stream(json_header("file", kU64Max, 1)),
       .now = 0, .error = clock_error("Laptop")});
  // 2^63 ahead of now: as a signed 64-bit difference this is the most negative value, so negating
  // it cannot give the distance.
  add({.name = "ts_i64_min_distance",
       .input = text_stream(json_header("file", 9223372036854775808ull, 1)), .now = 0,
       .error = clock_error("Laptop")});
  // The mirror case: the header is as old as it can be, far past the blob limit.
  add({.name = "now_u64_max_ts_0", .input = text_stream(json_header("file", 0, 1)),
       .now = kU64Max, .max_age = 87300000, .error = clock_error("Laptop")});
  // The age u64max - 0 equals max_age, and the inclusive bound lets even ts 0 pass under the
  // largest now.
  add({.name = "huge_max_age_accepts_old", .input = text_stream(json_header("file", 0, 1)),
       .now = kU64Max, .max_age = kU64Max});
  // ts 1 is far outside the window and the header has no fromName, so the message names an empty
  // sender.
  add({.name = "clock_error_names_empty_sender",
       .input = text_stream(R"({"type":"file","ts":1,"iv":"00","size":3})"),
       .error = clock_error("")});
  // The clock is checked before the type.
  add({.name = "clock_before_type", .input = text_stream(json_header("Clip", kNow - 900001, 1)),
       .error = clock_error("Laptop")});

  // Type and size.
  add({.name = "type_Clip", .input = text_stream(json_header("Clip", kNow, 1)),
       .error = "Unknown type"});
  // An empty type is unknown too; types are matched exactly, so "Clip" is not "clip".
  add({.name = "type_empty", .input = text_stream(json_header("", kNow, 1)),
       .error = "Unknown type"});
  // 52428800 bytes (50 MiB) is the largest clip accepted; one byte more gives "Bad size".
  add({.name = "clip_52428800", .input = text_stream(json_header("clip", kNow, 52428800))});
  add({.name = "clip_52428801", .input = text_stream(json_header("clip", kNow, 52428801)),
       .error = "Bad size"});
  // The header reader puts no cap on file sizes: even the largest 64-bit size passes.
  add({.name = "file_u64_max", .input = text_stream(json_header("file", kNow, kU64Max)),
       .verify = [](const Header& h) { EXPECT_EQ(h.size, kU64Max); }});
  add({.name = "file_5_GiB", .input = text_stream(json_header("file", kNow, 5ull << 30))});
  return v;
}

// Runs each row of header_cases() as its own named test.
class HeaderCheck : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderCheck, GivesItsResult) {
  const HeaderCase& c = GetParam();
  // The read-size list makes the source hand back data in short pieces, so the reader must
  // assemble magic, length and header across several reads.
  MemorySource src(c.input, {3, 1, 64});
  auto got = read_transfer_header(src, c.now, c.max_age);
  if (c.error) {
    // The streamed message uses got->header, which gtest only evaluates when the assertion fails,
    // that is, when the header was accepted.
    ASSERT_FALSE(got.has_value()) << "accepted: " << serialize_header(got->header);
    EXPECT_EQ(got.error().text, *c.error);
    EXPECT_EQ(got.error().kind, IoKind::InvalidData);
  } else {
    // got.error() is reached only when the header was refused.
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // The exact bytes come back, whatever whitespace or order they held.
    EXPECT_EQ(got->bytes, Bytes(c.input.begin() + 8, c.input.end()));
    if (c.verify) c.verify(got->header);
  }
  // Only rows that state `consumed` check how far the reader got; the others allow any position.
  if (c.consumed) {
    EXPECT_EQ(src.position(), *c.consumed);
  }
}

// Names each instance after its row, so row names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HeaderCheck, testing::ValuesIn(header_cases()),
                         [](const testing::TestParamInfo<HeaderCase>& i) { return i.param.name; });

// Cuts at 0, 3, 7, 8, 20 and one byte short of the end fall at the start, inside the magic, inside
// the length, right after it and inside the header.
TEST(HeaderRead, EndOfInputAndSourceErrorsPassUnchanged) {
  const Bytes full = framed(json_header("file", kNow, 1));
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{7}, std::size_t{8},
                          std::size_t{20}, full.size() - 1}) {
    SCOPED_TRACE(cut);
    MemorySource eof(ByteSpan(full).first(cut));
    auto a = read_transfer_header(eof, kNow, kLanMaxAge);
    ASSERT_FALSE(a.has_value());
    // A clean end of input anywhere before the header is complete gives unexpected_eof_error.
    EXPECT_EQ(a.error(), unexpected_eof_error());

    // BreakingSource fails where MemorySource would report the end, so its error must come out
    // unchanged and not be turned into an end-of-input error.
    test::BreakingSource broken(ByteSpan(full).first(cut), test::reset_error());
    auto b = read_transfer_header(broken, kNow, kLanMaxAge);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(), test::reset_error());
  }
}

TEST(HeaderRead, ReadsNothingBeyondTheHeader) {
  const std::string h = json_header("file", kNow, 4);
  Bytes b = framed(h, test::pattern(40));
  MemorySource src(b);
  ASSERT_TRUE(read_transfer_header(src, kNow, kLanMaxAge).has_value());
  // 40 body bytes follow, but the reader must stop at 8 + header length and leave them for the
  // body reader.
  EXPECT_EQ(src.position(), 8 + h.size());
}

// Fields go out as type, from, fromName, ts, iv, size, then mime, name and dir when set, with no
// spaces. Quotes are escaped, and non-ASCII text is written as raw UTF-8.
TEST(HeaderJson, CompactInFixedOrderWithoutAbsentOptionals) {
  Header h;
  h.type = "clip";
  h.from = "id";
  h.from_name = "Ann's \"PC\"";
  // The largest 64-bit ts, so the number has to be printed in full.
  h.ts = 18446744073709551615ull;
  h.iv = "00112233445566778899aabbccddeeff";
  h.size = 0;
  EXPECT_EQ(serialize_header(h),
            R"({"type":"clip","from":"id","fromName":"Ann's \"PC\"","ts":18446744073709551615,)"
            R"("iv":"00112233445566778899aabbccddeeff","size":0})");
  h.dir = "sub/dir";
  h.mime = "image/png";
  h.name = "é.png";
  EXPECT_EQ(serialize_header(h),
            R"({"type":"clip","from":"id","fromName":"Ann's \"PC\"","ts":18446744073709551615,)"
            R"("iv":"00112233445566778899aabbccddeeff","size":0,"mime":"image/png",)"
            "\"name\":\"\xC3\xA9.png\",\"dir\":\"sub/dir\"}");
  // Parsing the output gives back an equal header, optionals included.
  EXPECT_EQ(parse_header(serialize_header(h)), h);
}

// An empty name is a present value: it must be written as "name":"" and read back as set, not
// dropped like an absent optional.
TEST(HeaderJson, EmptyOptionalStringIsWrittenNotDropped) {
  Header h = test::sample_header(1);
  h.name = "";
  std::string text = serialize_header(h);
  EXPECT_NE(text.find(R"("name":"")"), std::string::npos);
  EXPECT_EQ(parse_header(text), h);
}

}  // namespace
}  // namespace brisvane
