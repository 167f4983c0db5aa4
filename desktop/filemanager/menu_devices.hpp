// Which devices the file-manager menu lists, under which names, and the
// signature that tells whether the menu must be written again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/api.hpp"

namespace brisvane::desktop::filemanager {

// "true|" then, for each device sorted by id bytes, its id and its name as
// stored, each written as "<byte length>:<text>".
std::string menu_signature(bool menu_enabled, const std::vector<PeerView>& devices);

// The name for the menu: control, zero-width and direction-changing
// characters removed, at most 60 characters kept, white space trimmed,
// "device" when nothing is left.
std::string cleaned_device_name(std::string_view name);

struct MenuDevice {
  std::string id;
  std::string name;  // cleaned

  bool operator==(const MenuDevice&) const = default;
};

// Devices whose id is a UUID text, sorted by stored name bytes (equal names
// keep id order).
std::vector<MenuDevice> menu_devices(const std::vector<PeerView>& devices);

// Every "&" written twice, as menus that read "&" as an access key need.
std::string double_ampersands(std::string_view text);

}  // namespace brisvane::desktop::filemanager
