// The settings record and its file, settings.json in the data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/io_error.hpp"
#include "lib/json.hpp"

namespace brisvane {

// One paired device.
struct Peer {
  std::string id;        // "Id"
  std::string name;      // "Name"
  std::string platform;  // "Platform"
  std::string ip;        // "Ip": dotted IPv4, empty until a LAN hello gave one
  std::uint16_t port = 0;  // "Port": TCP transfer port, 0 until a LAN hello gave one

  bool operator==(const Peer&) const = default;
};

// All configuration that survives a restart. Fields in file order.
struct Settings {
  std::string device_id;    // "DeviceId"
  std::string device_name;  // "DeviceName"
  std::string sync_key;     // "SyncKey": as typed, trimmed, not normalised
  bool auto_send_clipboard = true;     // "AutoSendClipboard"
  bool auto_receive_clipboard = true;  // "AutoReceiveClipboard"
  bool sync_images = true;             // "SyncImages"
  std::string download_folder;         // "DownloadFolder"
  bool download_folder_migrated = true;  // "DownloadFolderMigrated"
  bool explorer_menu = true;           // "ExplorerMenu"
  bool first_run_done = false;         // "FirstRunDone"
  bool onboarded = false;              // "Onboarded"
  std::optional<bool> use_remote;      // "UseRemote": unset counts as on
  std::vector<Peer> peers;             // "Peers", in pairing order

  bool operator==(const Settings&) const = default;
};

// A fresh record: new random device id, the computer's name, the download
// folder, default switches, no key, no peers.
Settings default_settings();

// The exact bytes of settings.json: two-space indentation, keys in file
// order, UseRemote only when set, no line break after the closing brace.
std::string serialize_settings(const Settings& settings);

// Writes settings.json in data_dir atomically (through a temporary sibling).
Status save_settings(const Settings& settings, const std::filesystem::path& data_dir);

// One element of "Peers": missing keys empty, unknown keys skipped. Nothing
// when a value has the wrong type or Port lies outside 0..65535.
std::optional<Peer> deserialize_peer(const Json& value);

// The content of settings.json: one object, an optional byte-order mark in
// front, repeated keys refused, missing keys from `defaults`.
std::optional<Settings> parse_settings(std::string_view text, const Settings& defaults);

// What reading settings.json at start found.
enum class SettingsSource {
  Loaded,       // the file parsed
  Missing,      // no file: defaults
  Unreadable,   // the file exists but could not be read: defaults
  Corrupt,      // it did not parse: copied to settings.json.bad, defaults
  CorruptKept,  // it did not parse and the copy failed: defaults
};

struct LoadedSettings {
  Settings settings;
  SettingsSource source;
  // Whether the start may write settings.json: never over a file that could
  // not be read or whose only copy is that file.
  bool may_save() const {
    return source == SettingsSource::Loaded || source == SettingsSource::Missing ||
           source == SettingsSource::Corrupt;
  }
};

// Reads settings.json of data_dir by the rules above; a file that does not
// parse is copied byte for byte to settings.json.bad first.
LoadedSettings load_settings(const std::filesystem::path& data_dir);

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kSettingsBadFile = "settings.json.bad";

}  // namespace brisvane
