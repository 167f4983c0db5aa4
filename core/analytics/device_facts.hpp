// The device facts sent with every batch of usage events: platform, program
// version, operating system and computer model, each cleaned to a short text
// of harmless characters.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

struct DeviceFacts {
  std::string platform;      // "linux"
  std::string app_version;   // the build's version
  std::string os;            // the distribution's pretty name
  std::string device_model;  // the firmware's product name, never a serial number

  bool operator==(const DeviceFacts&) const = default;
};

// Keeps ASCII letters, digits and the `allowed` characters (everything else,
// every non-ASCII byte included, is dropped), stops once `max` characters are
// kept, trims spaces at both ends, and gives `fallback` when nothing is left.
std::string sanitize_device_text(std::string_view text, std::string_view allowed, std::size_t max,
                                 std::string_view fallback);

// The three cleaned texts, each with its own characters, length and default.
std::string sanitize_app_version(std::string_view text);   // ".+_-", 32, "0"
std::string sanitize_os(std::string_view text);            // " ._()-", 48, "unknown"
std::string sanitize_device_model(std::string_view text);  // " ._()+,-", 64, "unknown"

// PRETTY_NAME of an os-release text (quotes and backslash escapes removed);
// "Linux", the documented default, when the text does not set it.
std::string os_release_pretty_name(std::string_view os_release);

// The version this program was built as.
std::string_view build_version();

// Where the facts are read from; tests point these at files of their own.
struct DeviceFactSources {
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path os_release_fallback = "/usr/lib/os-release";
  std::filesystem::path product_name = "/sys/class/dmi/id/product_name";
};

// The facts of this computer and build, cleaned. An unreadable os-release
// gives "unknown" as the system, an unreadable product name "unknown" as the
// model.
DeviceFacts read_device_facts(const DeviceFactSources& sources = {});

}  // namespace brisvane
