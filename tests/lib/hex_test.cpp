/*
 * Tests hex_lower, hex_decode and uuid_text. Encoding writes two lowercase digits per byte.
 * Decoding accepts only an even count of hex digits in either case, with nothing else around them,
 * and the two round-trip over all 256 byte values. uuid_text gives distinct version 4 strings in
 * the lowercase 8-4-4-4-12 layout.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "lib/hex.hpp"

namespace brisvane {
namespace {

TEST(Hex, LowerWritesTwoDigitsPerByteHighNibbleFirst) {
  EXPECT_EQ(hex_lower(Bytes{}), "");
  // 0 gives 00, 171 gives ab and 255 gives ff.
  EXPECT_EQ(hex_lower(Bytes{0, 171, 255}), "00abff");
  EXPECT_EQ(hex_lower(Bytes{0x01, 0x10, 0x9a, 0xf0}), "01109af0");
}

TEST(Hex, DecodeTable) {
  struct Case {
    std::string text;
    std::optional<Bytes> want;
  };
  // Odd length, a 0x prefix, signs, spaces, a NUL and non-ASCII bytes are all refused. An empty
  // string decodes to no bytes.
  const Case cases[] = {
      {"", Bytes{}},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {"FFfe", Bytes{255, 254}},
      {"00abff", Bytes{0, 171, 255}},
      {"0123456789abcdefABCDEF", Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab,
                                       0xcd, 0xef}},
      {"0x12", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
      {"\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_decode(c.text), c.want) << c.text;
}

TEST(Hex, DecodeUndoesLowerForEveryByte) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  auto back = hex_decode(hex_lower(all));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

TEST(Uuid, VersionFourTextInLowercaseGroups) {
  std::set<std::string> seen;
  std::set<char> variants;
  const int count = 5000;
  for (int i = 0; i < count; ++i) {
    std::string u = uuid_text();
    ASSERT_EQ(u.size(), 36u) << u;
    // pos counts from 1, so the hyphens sit at positions 9, 14, 19 and 24.
    for (std::size_t pos = 1; pos <= 36; ++pos) {
      char c = u[pos - 1];
      if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
        EXPECT_EQ(c, '-') << u;
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << u;
      }
    }
    // Index 14 is the first digit of the third group, which holds the version.
    EXPECT_EQ(u[14], '4') << u;
    // Index 19, the first digit of the fourth group, carries the variant. Its top bits are fixed,
    // leaving only 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    variants.insert(u[19]);
    seen.insert(u);
  }
  // None of the 5000 draws repeats.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
  // The variant keeps two random bits: all four digits occur.
  EXPECT_EQ(variants.size(), 4u);
}

}  // namespace
}  // namespace brisvane
