#include "proto/safe_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brisvane {
namespace {

TEST(SafeNames, ReservedDeviceNames) {
  struct Case {
    std::string name;
    bool reserved;
  };
  const Case cases[] = {
      {"con", true},
      {"Con.txt", true},
      {"CON .txt", true},
      {"CON  ", true},
      {"CON..txt", true},
      {"AUX.tar.gz", true},
      {"conout$.log", true},
      {"CONIN$", true},
      {"prn", true},
      {"NUL", true},
      {"COM1", true},
      {"lpt9.txt", true},
      {"COM0", true},
      {"COM\xC2\xB9", true},        // COM¹: five bytes, four characters
      {"com\xC2\xB2.txt", true},    // com²
      {"LPT\xC2\xB3 ", true},       // LPT³ with a trailing space
      {"COM10", false},
      {"LPT", false},
      {"COMA", false},
      {"COM1x", false},
      {"COM 1", false},
      {" CON", false},
      {"CON\t", false},
      {".CON", false},
      {"CONSOLE", false},
      {"CLOCK$", false},
      {"", false},
      {"COM\xE2\x81\xB4", false},   // COM⁴ (U+2074) is not a port digit
      {"COM\xC2\xB9\xC2\xB9", false},
      {"COM\xB9", false},           // a stray continuation byte is not ¹
      {"COM\xC2", false},
      {"\xC3\xA9" "CON", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_reserved_device_name(c.name), c.reserved) << c.name;
}

TEST(SafeNames, TrimEndDotsAndSpaces) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"name. . ", "name"},
      {"name.txt. .", "name.txt"},
      {". .", ""},
      {"...", ""},
      {"   ", ""},
      {"", ""},
      {"a.b", "a.b"},
      {"a\t", "a\t"},
      {"a\t .", "a\t"},
      {"a\n", "a\n"},
      {"a\xC2\xA0", "a\xC2\xA0"},   // no-break space stays
      {" .a", " .a"},               // nothing removed at the start
      {"x.y z", "x.y z"},
  };
  for (const auto& c : cases) {
    std::string_view out = trim_end_dots_spaces(c.text);
    EXPECT_EQ(out, c.want) << "[" << c.text << "]";
    // A prefix of the argument, not a copy.
    EXPECT_EQ(out.data(), c.text.data());
  }
}

}  // namespace
}  // namespace brisvane
