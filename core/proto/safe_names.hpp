// Rules that keep a file or folder name received from another device from
// meaning something else on a Windows file system: device names such as CON
// or COM1, and trailing dots and spaces, which Windows drops silently.
#pragma once

#include <string_view>

namespace brisvane {

// True when Windows would open `name` (one path component, UTF-8) as a device:
// the part before the first "." with its trailing spaces removed is, ignoring
// ASCII case, CON, PRN, AUX, NUL, CONIN$, CONOUT$, or COM/LPT followed by one
// digit 0-9 or one superscript digit (¹ ² ³).
bool is_reserved_device_name(std::string_view name);

// `text` without its trailing run of "." and " "; a prefix of the argument.
// Other white space (tabs, line breaks, no-break spaces) stays.
std::string_view trim_end_dots_spaces(std::string_view text);

}  // namespace brisvane
