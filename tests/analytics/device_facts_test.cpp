/*
 * Table tests for the sanitisers that bound the device model, OS name and app version text, for
 * the PRETTY_NAME parser of os-release text, and for read_device_facts, which reads from the three
 * file paths given in DeviceFactSources.
 */
#include "analytics/device_facts.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brisvane {
namespace {

TEST(DeviceFacts, SanitiserKeepsOnlyHarmlessCharacters) {
  struct Case {
    std::string in;
    std::string (*fn)(std::string_view);
    std::string want;
  };
  // The cases show that non-ASCII bytes, "<", ">" and "/" are dropped from a model, while letters,
  // digits, spaces, parentheses, "+", "," and "-" stay. Empty or blank results become "unknown"
  // ("0" for a version). Models are cut at 64 characters and versions at 32. For 60 spaces plus
  // "abcdefgh", the cut at 64 keeps the spaces and "abcd", and the trim then leaves "abcd".
  // Versions also lose spaces and parentheses.
  const Case cases[] = {
      {"Model X-200 (Rev 2)\xE2\x84\xA2", sanitize_device_model, "Model X-200 (Rev 2)"},
      {"Standard PC (Q35 + ICH9, 2009)", sanitize_device_model, "Standard PC (Q35 + ICH9, 2009)"},
      {"\xE2\x84\xA2\xC3\xA9!?", sanitize_device_model, "unknown"},
      {"", sanitize_device_model, "unknown"},
      {"   ", sanitize_device_model, "unknown"},
      {"ThinkPad T14\n", sanitize_device_model, "ThinkPad T14"},
      {"caf\xC3\xA9 <b>x</b>", sanitize_device_model, "caf bxb"},
      // The cut comes before the trim: leading spaces count towards the 64.
      {std::string(60, ' ') + "abcdefgh", sanitize_device_model, "abcd"},
      {std::string(70, 'm'), sanitize_device_model, std::string(64, 'm')},
      {"Debian GNU/Linux 12 (bookworm)", sanitize_os, "Debian GNULinux 12 (bookworm)"},
      {"Fedora Linux 40 (Workstation Edition) + extra, stuff", sanitize_os,
       "Fedora Linux 40 (Workstation Edition)  extra stu"},
      {"", sanitize_os, "unknown"},
      {"1.0.0", sanitize_app_version, "1.0.0"},
      {"1.0.0-rc1+build_7 (dirty)", sanitize_app_version, "1.0.0-rc1+build_7dirty"},
      {"", sanitize_app_version, "0"},
      {std::string(40, '9'), sanitize_app_version, std::string(32, '9')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.fn(c.in), c.want);
  }
}

TEST(DeviceFacts, PrettyNameOfOsRelease) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Double or single quotes are stripped, a trailing \r is dropped and escaped quotes are
  // unescaped. A commented-out line does not count, and text with no PRETTY_NAME gives "Linux".
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"PRETTY_NAME=Plain\r\n", "Plain"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"NAME=Foo\n# PRETTY_NAME=\"commented\"\n", "Linux"},
      {"", "Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(os_release_pretty_name(c.text), c.want);
  }
}

TEST(DeviceFacts, ReadsOsReleaseThenItsFallbackAndTheProductName) {
  testing::TempDir dir;
  // The sources are, in order, the primary os-release, its fallback and the product-name file.
  // None exist yet, so both the OS and the model read as "unknown", while the version still comes
  // from build_version.
  DeviceFactSources src{dir / "etc-os-release", dir / "lib-os-release", dir / "product_name"};
  auto f = read_device_facts(src);
  EXPECT_EQ(f.platform, "linux");
  EXPECT_FALSE(build_version().empty());
  EXPECT_EQ(f.app_version, sanitize_app_version(build_version()));
  EXPECT_EQ(f.os, "unknown");
  EXPECT_EQ(f.device_model, "unknown");

  testing::write_bytes(dir / "lib-os-release", "PRETTY_NAME=\"Fallback OS 1\"\n");
  testing::write_bytes(dir / "product_name", "Virtual Machine\xE2\x84\xA2\n");
  f = read_device_facts(src);
  EXPECT_EQ(f.os, "Fallback OS 1");
  EXPECT_EQ(f.device_model, "Virtual Machine");

  // Once the primary file exists it wins over the fallback.
  testing::write_bytes(dir / "etc-os-release", "PRETTY_NAME=\"Main OS 2\"\n");
  EXPECT_EQ(read_device_facts(src).os, "Main OS 2");
  // Nothing here may ever call itself Windows.
  EXPECT_EQ(read_device_facts(src).os.find("Windows"), std::string::npos);
}

}  // namespace
}  // namespace brisvane
