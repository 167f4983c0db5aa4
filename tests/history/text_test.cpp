/*
 * Tests the text cleaners. clean_utf8 replaces each maximal invalid subpart with one replacement
 * character and leaves valid text, NUL included, unchanged. clean_untrusted_text also drops
 * control characters and cuts to a byte limit without splitting a character. trim_white_space
 * strips Unicode white space from both ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/text.hpp"

namespace brisvane {
namespace {

// The three-byte sequence the cleaners write in place of each bad subpart.
const std::string R = "\xEF\xBF\xBD";

TEST(CleanUtf8, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"Zoë ☕ 😀", "Zoë ☕ 😀"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC3", R},                               // cut short at the end
      {"\xE2\x82", R},                           // one subpart, one replacement
      {"\xE2\x82" "x", R + "x"},
      {"\xC0\xAF", R + R},                       // overlong: every byte on its own
      {"\xED\xA0\x80", R + R + R},               // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
      {"\xF0\x9F\x98", R},
      {"\x80\x80", R + R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_utf8(c.in), c.out) << c.in;
}

TEST(CleanUntrustedText, DropsControlsAndCutsAtCharacterBoundary) {
  // Tab, newline, DEL and the two-byte control character are removed, not replaced.
  EXPECT_EQ(clean_untrusted_text("a\tb\nc\x7F" "d\xC2\x85" "e", 100), "abcde");
  EXPECT_EQ(clean_untrusted_text(std::string("x\0y", 3), 100), "xy");
  EXPECT_EQ(clean_untrusted_text("\xFF" "ok", 100), R + "ok");
  // "ab" + "é" (2 bytes) + "☕" (3 bytes)
  const std::string s = "ab\xC3\xA9\xE2\x98\x95";
  EXPECT_EQ(clean_untrusted_text(s, 7), s);
  // Limit 6 falls inside the three-byte character that starts at byte 4, so the cut moves back to
  // 4. Limit 3 falls inside the two-byte one, giving 2.
  EXPECT_EQ(clean_untrusted_text(s, 6), "ab\xC3\xA9");
  EXPECT_EQ(clean_untrusted_text(s, 3), "ab");
  EXPECT_EQ(clean_untrusted_text(s, 0), "");
  // The limit counts output bytes. Two bad bytes become 6 bytes of replacement, so only one
  // replacement fits in 4.
  EXPECT_EQ(clean_untrusted_text("\xFF\xFF", 4), R);
}

TEST(TrimWhiteSpace, BothEndsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("  abcd-efgh \t\r\n"), "abcd-efgh");
  EXPECT_EQ(trim_white_space("\xC2\xA0" "ab cd\xE3\x80\x80"), "ab cd");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("x\xE2\x98\x95"), "x\xE2\x98\x95");
  // An invalid byte is not white space and is kept as it is, since trimming does not clean.
  EXPECT_EQ(trim_white_space("\xFF "), "\xFF");
}

}  // namespace
}  // namespace brisvane
