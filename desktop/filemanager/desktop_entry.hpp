// Writing values of desktop entry files (autostart entries, service menus)
// so that launchers read back exactly the program path and arguments meant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/io_error.hpp"

namespace brisvane::desktop {

// One argument of an Exec line: quoted when it holds a reserved character
// (with ", `, $ and \ escaped inside the quotes) and every "%" doubled.
// Control characters cannot be written in an Exec line: an error names them.
Result<std::string> exec_argument(std::string_view arg);

// Arguments joined by spaces; the first error stops.
Result<std::string> exec_line(const std::vector<std::string>& args);

// A string value as a key file stores it: "\" doubled, newline, tab and
// carriage return written as escapes, a leading space escaped.
std::string key_file_value(std::string_view text);

// A text quoted for a POSIX shell with single quotes.
std::string shell_quote(std::string_view text);

}  // namespace brisvane::desktop
