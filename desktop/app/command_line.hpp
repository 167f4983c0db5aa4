// The program's arguments, at start and from a second launch:
//   --send-to <device id> <path>   hand one item to a device (window stays closed)
//   --minimized                    start without the window
//   anything else                  stage each existing path; open the window
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace brisvane::desktop {

// Exactly 36 bytes, "-" at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool is_uuid_text(std::string_view text);

// `arg` joined to `cwd` when it is relative and cwd is not empty; else as is.
std::filesystem::path absolute_arg_path(const std::filesystem::path& cwd, std::string_view arg);

// In order, the absolute path of every argument that does not begin with "-",
// is valid UTF-8 (a path that is not cannot travel to the page as text) and
// names an existing entry (links followed).
std::vector<std::string> existing_path_args(const std::vector<std::string>& args, const std::filesystem::path& cwd);

// Applies the arguments (without the program path); true when the main
// window should open. Staging emits "staged" (payload null).
bool handle_args(App& app, const std::vector<std::string>& args, const std::filesystem::path& cwd);

// A second launch: `argv` with the program path first, and its working
// directory. Opens the window when handle_args says so.
void handle_second_launch(const AppCell& cell, const std::vector<std::string>& argv, const std::filesystem::path& cwd);

}  // namespace brisvane::desktop
