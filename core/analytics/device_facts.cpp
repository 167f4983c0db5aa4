/*
 * Gathers and cleans the device facts: read_device_facts takes the platform word and build
 * version, reads os-release (then its fallback path) and the firmware product name through
 * read_small_file, and passes each text through its sanitize wrapper. Each wrapper ends in
 * sanitize_device_text, so a failed read still ends as that wrapper's fallback.
 */
#include "analytics/device_facts.hpp"

#include "lib/file_read.hpp"
#include "platform/host.hpp"

#ifndef BRISVANE_VERSION
#error "the build defines BRISVANE_VERSION"
#endif

namespace brisvane {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// os-release and sysfs attributes are small; anything longer is not one.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // Any failure of the capped read gives nothing, which callers treat like a missing file.
  auto r = read_whole_file(path, 64 * 1024);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// One os-release value: double or single quotes removed, and inside double
// quotes a backslash takes the next character literally.
std::string unquote(std::string_view v) {
  // A quote counts only when both ends match: "My OS 1" in double quotes gives My OS 1, while a
  // value opening with one quote and closing with the other is kept as written.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Inside double quotes a\"b becomes a"b; a backslash as the last character has nothing after
      // it and is kept.
      if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::string sanitize_device_text(std::string_view text, std::string_view allowed, std::size_t max,
                                 std::string_view fallback) {
  std::string kept;
  for (char c : text) {
    // The cap counts kept characters only and is checked before adding, so at most max survive;
    // trimming comes after, so the result can be shorter.
    if (kept.size() >= max) break;
    if (ascii_alnum(c) || allowed.find(c) != std::string_view::npos) kept.push_back(c);
  }
  // With allowed " ()": text "  (x)! " keeps "  (x) " and trims to "(x)"; text of spaces only
  // gives the fallback.
  auto first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return std::string(fallback);
  auto last = kept.find_last_not_of(' ');
  return kept.substr(first, last - first + 1);
}

std::string sanitize_app_version(std::string_view text) {
  return sanitize_device_text(text, ".+_-", 32, "0");
}
std::string sanitize_os(std::string_view text) {
  return sanitize_device_text(text, " ._()-", 48, "unknown");
}
std::string sanitize_device_model(std::string_view text) {
  return sanitize_device_text(text, " ._()+,-", 64, "unknown");
}

std::string os_release_pretty_name(std::string_view text) {
  std::string found = "Linux";
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still read, and the loop ends once nothing is left.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    constexpr std::string_view kKey = "PRETTY_NAME=";
    if (line.starts_with(kKey)) found = unquote(line.substr(kKey.size()));  // the last one counts
  }
  return found;
}

std::string_view build_version() {
  return BRISVANE_VERSION;
}

DeviceFacts read_device_facts(const DeviceFactSources& sources) {
  DeviceFacts f;
  f.platform = std::string(kPlatformWord);
  f.app_version = sanitize_app_version(build_version());
  auto os_release = read_small_file(sources.os_release);
  // The fallback path is tried only when the first file cannot be read; a readable file without
  // PRETTY_NAME gives "Linux".
  if (!os_release) os_release = read_small_file(sources.os_release_fallback);
  // Neither file readable gives an empty text, which sanitize_os turns into "unknown".
  f.os = sanitize_os(os_release ? os_release_pretty_name(*os_release) : std::string());
  f.device_model = sanitize_device_model(read_small_file(sources.product_name).value_or(""));
  return f;
}

}  // namespace brisvane
