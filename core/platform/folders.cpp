/*
 * Finds the user's home and download folders and shows paths relative to home. home_dir and
 * non_empty_env feed both shown_from_home and default_download_folder. default_download_folder
 * reads user-dirs.dirs and hands its text to xdg_download_dir_from, a pure parser that can return
 * nothing. It then falls back to Downloads under home, or in the current folder.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/file_read.hpp"

namespace brisvane {

namespace fs = std::filesystem;

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

fs::path home_dir() {
  if (const char* h = non_empty_env("HOME")) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string shown_from_home(const fs::path& path, const fs::path& home) {
  const std::string p = path.lexically_normal().string();
  std::string h = home.lexically_normal().string();
  while (h.size() > 1 && h.ends_with('/')) h.pop_back();
  // A relative home, or "/", is not shortened against: with "/" every absolute path would start
  // with "~".
  if (h.empty() || h == "/" || !home.is_absolute()) return p;
  if (p == h) return "~";
  // The next character must be "/": with home /home/a, /home/a/x gives "~/x" but /home/ab stays
  // whole.
  if (p.starts_with(h) && p[h.size()] == '/') return "~" + p.substr(h.size());
  return p;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<fs::path> xdg_download_dir_from(std::string_view user_dirs, const fs::path& home) {
  std::optional<fs::path> found;
  // Every line is read, so a later XDG_DOWNLOAD_DIR line replaces an earlier one.
  while (!user_dirs.empty()) {
    std::size_t eol = user_dirs.find('\n');
    std::string_view line = trim(user_dirs.substr(0, eol));
    user_dirs.remove_prefix(eol == std::string_view::npos ? user_dirs.size() : eol + 1);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.find('\\') != std::string_view::npos) continue;  // escapes: not the simple form
    // $HOME must be the whole value or be followed by "/", so "$HOMEX" is skipped. Leading slashes
    // of the rest are dropped because joining an absolute path would replace home: "$HOME//Dl"
    // gives home/Dl.
    if (value.starts_with("$HOME")) {
      std::string_view rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      if (home.empty()) continue;
      while (rest.starts_with('/')) rest.remove_prefix(1);
      found = rest.empty() ? home : home / fs::path(rest);
    } else if (value.starts_with('/')) {
      found = fs::path(value);
    }
  }
  return found;
}

fs::path default_download_folder() {
  fs::path home = home_dir();
  fs::path config;
  if (const char* x = non_empty_env("XDG_CONFIG_HOME")) {
    config = x;
  } else if (!home.empty()) {
    config = home / ".config";
  }
  if (!config.empty()) {
    if (auto text = read_whole_file(config / "user-dirs.dirs")) {
      if (auto dir = xdg_download_dir_from(*text, home)) return *dir;
    }
  }
  if (!home.empty()) return home / "Downloads";
  return fs::path("Downloads");
}

}  // namespace brisvane
