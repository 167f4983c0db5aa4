// Writes the "Send with Brisvane" menu: the key-store layout, a KDE service
// menu and a Nautilus scripts folder, each entry handing one file per
// process to "--send-to".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "filemanager/menu_devices.hpp"
#include "filemanager/registry.hpp"
#include "lib/io_error.hpp"

namespace brisvane::desktop::filemanager {

inline constexpr std::string_view kMenuTitle = "Send with Brisvane";
inline constexpr std::string_view kRoots[] = {"*", "Directory"};

// "Software\Classes\{root}\shell\Brisvane.Send"
std::string verb_key(std::string_view root);

// Deletes both verb trees, then (menu on and devices present) writes them
// again. A failure under one root does not keep the other from being written.
void write_menu_keys(KeyStore& store, const std::string& program, const std::vector<MenuDevice>& devices,
                     bool enabled);

// `data_home`/kio/servicemenus/brisvane-send.desktop
std::filesystem::path kde_service_menu_path(const std::filesystem::path& data_home);
// `data_home`/nautilus/scripts/Send with Brisvane
std::filesystem::path nautilus_scripts_dir(const std::filesystem::path& data_home);

// The service menu file's text; an error when the program path cannot be
// written in an Exec line.
Result<std::string> kde_service_menu_text(const std::string& program, const std::vector<MenuDevice>& devices);

// Script file names for the devices, in order: "/" removed, "device" for
// names that leave nothing usable, " (2)", " (3)"... for repeats.
std::vector<std::string> script_names(const std::vector<MenuDevice>& devices);

// A script that starts the program once per selected file.
std::string nautilus_script_text(const std::string& program, const MenuDevice& device);

// Removes the previous exported menus and, when on with devices, writes new ones.
Status export_menus(const std::filesystem::path& data_home, const std::string& program,
                    const std::vector<MenuDevice>& devices, bool enabled);

}  // namespace brisvane::desktop::filemanager
