// The autostart entry: written, removed and read back as a key file.
#include "app/fill.hpp"
#include "autostart/autostart.hpp"


#include "filemanager/desktop_entry.hpp"
#include "lib/file_read.hpp"
#include "lib/text.hpp"
#include "paths.hpp"

namespace brisvane::desktop::autostart {

namespace fs = std::filesystem;

fs::path entry_path(const fs::path& config_home) { return config_home / "autostart" / "brisvane.desktop"; }

Result<std::string> entry_text(const std::string& program) {
  Result<std::string> exec = exec_line({program, "--minimized"});
  if (!exec) return std::unexpected(exec.error());
  return fill(
      "[Desktop Entry]\nType=Application\nName=Brisvane\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      {key_file_value(*exec)});
}

namespace {

// The value of `key` in the [Desktop Entry] group, trimmed; empty when absent.
std::string entry_value(std::string_view text, std::string_view key) {
  bool in_group = false;
  std::string found;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_white_space(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.starts_with("[")) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_white_space(line.substr(0, eq)) == key) found = trim_white_space(line.substr(eq + 1));
  }
  return found;
}

}  // namespace

bool is_enabled(const fs::path& config_home) {
  Result<std::string> text = read_whole_file(entry_path(config_home));
  if (!text) return false;
  return entry_value(*text, "Hidden") != "true" && entry_value(*text, "X-GNOME-Autostart-enabled") != "false";
}

Status set_enabled(const fs::path& config_home, const std::string& program, bool enable) {
  const fs::path path = entry_path(config_home);
  if (!enable) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return std::unexpected(os_error(ec.value(), "Could not remove the autostart entry"));
    return {};
  }
  Result<std::string> text = entry_text(program);
  if (!text) return std::unexpected(text.error());
  return write_file_atomic(path, *text);
}

}  // namespace brisvane::desktop::autostart
