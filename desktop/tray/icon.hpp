// The tray's icon: the program's mark in white, or in the dark ink colour
// for light panels, written as an SVG file where the indicator's host can
// load it by name.
#pragma once

#include <filesystem>
#include <string>

#include "lib/io_error.hpp"

namespace brisvane::desktop::tray {

inline constexpr const char* kIconName = "brisvane-tray";

// The mark drawn in #FFFFFF, or in #0B1020 when `dark_ink`.
std::string icon_svg(bool dark_ink);

// Writes `dir`/brisvane-tray.svg; `dir` becomes the indicator's theme path.
Status write_icon(const std::filesystem::path& dir, bool dark_ink);

}  // namespace brisvane::desktop::tray
