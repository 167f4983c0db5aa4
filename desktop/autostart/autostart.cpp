// The autostart entry: written, removed and read back as a key file.
#include "autostart/autostart.hpp"

#include <optional>
#include <system_error>

#include "app/fill.hpp"
#include "filemanager/desktop_entry.hpp"
#include "lib/file_read.hpp"
#include "lib/text.hpp"
#include "paths.hpp"

namespace brisvane::desktop::autostart {

namespace fs = std::filesystem;

fs::path entry_path(const fs::path& config_home) { return config_home / "autostart" / "brisvane.desktop"; }

Result<std::string> entry_text(const std::string& program) {
  // Any error of exec_line is passed on as it is.
  Result<std::string> exec = exec_line({program, "--minimized"});
  if (!exec) return std::unexpected(exec.error());
  // The Exec value goes through key_file_value before it fills the text's only {} slot.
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
    // Lines are trimmed before any test, so indented group headers and keys still count.
    std::string_view line = trim_white_space(text.substr(pos, end - pos));
    // On the last line without a newline, pos passes text.size(), which ends the loop.
    pos = end + 1;
    if (line.starts_with("[")) {
      // Any other group header turns matching off, so keys of later groups are ignored until
      // [Desktop Entry] appears again.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Keys match exactly and case-sensitively, and the last match wins: "Hidden=false" followed by
    // "Hidden = true" gives "true".
    if (trim_white_space(line.substr(0, eq)) == key) found = trim_white_space(line.substr(eq + 1));
  }
  return found;
}

}  // namespace

bool is_enabled(const fs::path& config_home) {
  Result<std::string> text = read_whole_file(entry_path(config_home));
  if (!text) return false;
  // Only the exact texts matter. "Hidden=True" reads as not hidden, and an entry without either
  // key reads as on.
  return entry_value(*text, "Hidden") != "true" && entry_value(*text, "X-GNOME-Autostart-enabled") != "false";
}

namespace {

// The entry's folder, or a folder above it, that is something else: the
// nearest of them that exists.
std::optional<fs::path> not_a_folder_on_the_way(const fs::path& folder) {
  // Walks up from `folder` toward the root, and the first path that exists decides. A relative
  // path ends when parent_path() becomes empty.
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    const fs::file_status status = fs::status(at, ec);
    if (fs::exists(status)) return fs::is_directory(status) ? std::nullopt : std::optional<fs::path>(at);
    // At the root, parent_path() returns the path itself, so this stops the loop there.
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace

Status set_enabled(const fs::path& config_home, const std::string& program, bool enable, const fs::path& home) {
  const fs::path path = entry_path(config_home);
  if (!enable) {
    std::error_code ec;
    // Removing an entry that does not exist is no error, so turning the setting off twice
    // succeeds.
    fs::remove(path, ec);
    // A folder on the way that is a file holds no entry: start at sign-in
    // is off already.
    if (ec && ec != std::errc::not_a_directory) {
      return fail(IoKind::Other, fill("{}{} could not be removed ({}).",
                                      {kCouldNotTurnOff, shown_from_home(path, home), ec.message()}));
    }
    return {};
  }
  Result<std::string> text = entry_text(program);
  if (!text) {
    // Any failure of entry_text is reported as a control character in the program's path.
    return fail(IoKind::InvalidData,
                std::string(kCouldNotTurnOn) +
                    "the program's path contains a control character, which a sign-in entry cannot hold.");
  }
  Status written = write_file_atomic(path, *text);
  if (written) return {};
  // The path is examined only after a failed write, so the message can name what blocks it. For
  // example, when the autostart folder under config_home is a regular file, the user reads "<that
  // folder> is a file, not a folder."
  if (std::optional<fs::path> blocking = not_a_folder_on_the_way(path.parent_path())) {
    std::error_code ec;
    // An error here reads as false, which gives the general "is not a folder" text.
    const bool file = fs::is_regular_file(*blocking, ec);
    return fail(written.error().kind, fill(file ? "{}{} is a file, not a folder." : "{}{} is not a folder.",
                                           {kCouldNotTurnOn, shown_from_home(*blocking, home)}));
  }
  // The write's error kind is kept in every failure message.
  return fail(written.error().kind, fill("{}{} could not be written ({}).",
                                         {kCouldNotTurnOn, shown_from_home(path, home), system_words(written.error())}));
}

}  // namespace brisvane::desktop::autostart
