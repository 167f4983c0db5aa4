// Starting with the session: an XDG autostart entry that runs the program
// with "--minimized". On means the entry exists and neither hides itself nor
// is switched off for GNOME.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/io_error.hpp"
#include "platform/folders.hpp"

namespace brisvane::desktop::autostart {

// `config_home`/autostart/brisvane.desktop
std::filesystem::path entry_path(const std::filesystem::path& config_home);

// The entry's text; an error when the path cannot be written in an Exec line.
Result<std::string> entry_text(const std::string& program);

// Never fails: an unreadable entry reads as off.
bool is_enabled(const std::filesystem::path& config_home);

// What the user is told when the switch could not be moved, before the
// reason.
inline constexpr std::string_view kCouldNotTurnOn = "Could not turn on start at sign-in: ";
inline constexpr std::string_view kCouldNotTurnOff = "Could not turn off start at sign-in: ";

// Writes the entry (replacing any earlier one, switched off or not) or
// removes it. The error's text is for the user: it names the setting and
// what stood in the way, with `home` shown as "~".
Status set_enabled(const std::filesystem::path& config_home, const std::string& program, bool enable,
                   const std::filesystem::path& home = home_dir());

}  // namespace brisvane::desktop::autostart
