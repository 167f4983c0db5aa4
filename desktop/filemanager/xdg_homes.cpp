// Resolves the XDG base folders from the environment.
#include "filemanager/xdg_homes.hpp"

namespace brisvane::desktop {

namespace {

std::filesystem::path pick(const char* value, const std::filesystem::path& fallback) {
  // The value is taken only when it is set, non-empty and absolute. With XDG_CONFIG_HOME="cfg",
  // the config home becomes home/.config.
  if (value && *value) {
    std::filesystem::path p(value);
    if (p.is_absolute()) return p;
  }
  return fallback;
}

}  // namespace

XdgHomes resolve_xdg_homes(const std::function<const char*(const char*)>& env,
                           const std::filesystem::path& home) {
  return XdgHomes{
      .config_home = pick(env("XDG_CONFIG_HOME"), home / ".config"),
      .data_home = pick(env("XDG_DATA_HOME"), home / ".local" / "share"),
  };
}

}  // namespace brisvane::desktop
