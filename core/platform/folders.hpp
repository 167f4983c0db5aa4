// The user's folders that the program falls back on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

// The value of an environment variable, or nothing when unset or empty.
const char* non_empty_env(const char* name);

// $HOME, else the account's home from the password database; empty when
// neither is known.
std::filesystem::path home_dir();

// `path` as the person knows it: inside `home` it starts with "~"
// ("~/.config/autostart"); elsewhere, or with no usable home, it is shown
// whole.
std::string shown_from_home(const std::filesystem::path& path, const std::filesystem::path& home = home_dir());

// The download folder: XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs
// (default ~/.config/user-dirs.dirs) when it is set there, else ~/Downloads,
// else the relative path "Downloads" when no home folder is known.
std::filesystem::path default_download_folder();

// XDG_DOWNLOAD_DIR of a user-dirs.dirs text: a quoted value that is either an
// absolute path or starts with $HOME. Nothing when absent or in another form.
std::optional<std::filesystem::path> xdg_download_dir_from(std::string_view user_dirs,
                                                           const std::filesystem::path& home);

}  // namespace brisvane
