// The user's configuration and data folders, resolved once at start and
// handed to everything that writes outside the data folder (file-manager
// menus, the log-on entry, the menu's key store), so tests can point them
// at a temporary folder.
#pragma once

#include <filesystem>
#include <functional>

namespace brisvane::desktop {

struct XdgHomes {
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME or ~/.config
  std::filesystem::path data_home;    // $XDG_DATA_HOME or ~/.local/share
};

// `env` returns a variable's value or nullptr. Relative values are ignored,
// as the base-directory rules say.
XdgHomes resolve_xdg_homes(const std::function<const char*(const char*)>& env,
                           const std::filesystem::path& home);

}  // namespace brisvane::desktop
