/*
 * Reads and writes the settings record as settings.json. serialize_settings writes every field in
 * a fixed key order, with the peers as an array of objects. parse_settings starts from a
 * caller-supplied defaults record and overwrites only the keys present. Any wrong type,
 * out-of-range port, repeated key or non-object root refuses the whole text. load_settings reads
 * the file and falls back to a fresh default record when reading fails. When parsing fails, it
 * first copies the raw bytes aside, and the returned source records which case happened so the
 * caller can decide whether saving is allowed.
 */
#include "settings.hpp"

#include <limits>

#include "lib/file_read.hpp"
#include "lib/hex.hpp"
#include "paths.hpp"
#include "platform/folders.hpp"
#include "platform/host.hpp"

namespace brisvane {

namespace fs = std::filesystem;

namespace {

// An absent key leaves `out` as it was and counts as success, so the caller's earlier value,
// normally a default, stands; only a present non-string value, null included, returns false.
bool read_text(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Same rule for booleans: a present 1 or "true" is refused rather than converted.
bool read_bool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

// Each call draws a new uuid, so two calls never give the same device id.
Settings default_settings() {
  Settings s;
  s.device_id = uuid_text();
  s.device_name = computer_name();
  s.download_folder = default_download_folder().string();
  return s;
}

std::string serialize_settings(const Settings& s) {
  OrderedJson peers = OrderedJson::array();
  for (const Peer& p : s.peers) {
    OrderedJson o = OrderedJson::object();
    o["Id"] = p.id;
    o["Name"] = p.name;
    o["Platform"] = p.platform;
    o["Ip"] = p.ip;
    o["Port"] = p.port;
    peers.push_back(std::move(o));
  }
  OrderedJson j = OrderedJson::object();
  j["DeviceId"] = s.device_id;
  j["DeviceName"] = s.device_name;
  j["SyncKey"] = s.sync_key;
  j["AutoSendClipboard"] = s.auto_send_clipboard;
  j["AutoReceiveClipboard"] = s.auto_receive_clipboard;
  j["SyncImages"] = s.sync_images;
  j["DownloadFolder"] = s.download_folder;
  j["DownloadFolderMigrated"] = s.download_folder_migrated;
  j["ExplorerMenu"] = s.explorer_menu;
  j["FirstRunDone"] = s.first_run_done;
  j["Onboarded"] = s.onboarded;
  // Leaving the key out when unset lets a later parse with unset defaults read it back as unset;
  // parse_settings also accepts an explicit null for the same state.
  if (s.use_remote) j["UseRemote"] = *s.use_remote;
  j["Peers"] = std::move(peers);
  return dump_json(j, 2);
}

Status save_settings(const Settings& settings, const fs::path& data_dir) {
  return write_file_atomic(data_dir / kSettingsFile, serialize_settings(settings));
}

std::optional<Peer> deserialize_peer(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Peer p;
  if (!read_text(v, "Id", p.id) || !read_text(v, "Name", p.name) ||
      !read_text(v, "Platform", p.platform) || !read_text(v, "Ip", p.ip))
    return std::nullopt;
  if (auto it = v.find("Port"); it != v.end()) {
    // Non-negative integer literals read as unsigned; -1 reads as signed and 8080.0 as floating
    // point, so both are refused.
    if (!it->is_number_unsigned()) return std::nullopt;  // negative and fractions refused
    auto port = it->get<std::uint64_t>();
    // A value like 70000 passes the type check but is refused here.
    if (port > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    p.port = static_cast<std::uint16_t>(port);
  }
  return p;
}

std::optional<Settings> parse_settings(std::string_view text, const Settings& defaults) {
  // A leading byte-order mark is skipped, but a key that appears twice refuses the whole file
  // instead of picking one value.
  auto parsed = parse_json_strict(text, {.bom = BomRule::Skip, .duplicates = DuplicateKeys::Refuse});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  // Starting from the defaults means a file holding only "SyncKey" keeps the freshly drawn device
  // id, the computer's name and every default switch.
  Settings s = defaults;
  if (!read_text(j, "DeviceId", s.device_id) || !read_text(j, "DeviceName", s.device_name) ||
      !read_text(j, "SyncKey", s.sync_key) ||
      !read_bool(j, "AutoSendClipboard", s.auto_send_clipboard) ||
      !read_bool(j, "AutoReceiveClipboard", s.auto_receive_clipboard) ||
      !read_bool(j, "SyncImages", s.sync_images) ||
      !read_text(j, "DownloadFolder", s.download_folder) ||
      !read_bool(j, "DownloadFolderMigrated", s.download_folder_migrated) ||
      !read_bool(j, "ExplorerMenu", s.explorer_menu) ||
      !read_bool(j, "FirstRunDone", s.first_run_done) || !read_bool(j, "Onboarded", s.onboarded))
    return std::nullopt;
  if (auto it = j.find("UseRemote"); it != j.end()) {
    if (it->is_null()) {
      s.use_remote.reset();
    } else if (it->is_boolean()) {
      s.use_remote = it->get<bool>();
    } else {
      return std::nullopt;
    }
  }
  if (auto it = j.find("Peers"); it != j.end()) {
    if (!it->is_array()) return std::nullopt;
    // A present "Peers" replaces the default list entirely, and one malformed element refuses the
    // whole file, not just that peer.
    s.peers.clear();
    for (const Json& e : *it) {
      auto peer = deserialize_peer(e);
      if (!peer) return std::nullopt;
      s.peers.push_back(std::move(*peer));
    }
  }
  return s;
}

LoadedSettings load_settings(const fs::path& data_dir) {
  auto bytes = read_whole_file(data_dir / kSettingsFile);
  if (!bytes) {
    auto source = bytes.error().kind == IoKind::NotFound ? SettingsSource::Missing
                                                          : SettingsSource::Unreadable;
    return {default_settings(), source};
  }
  Settings defaults = default_settings();
  if (auto s = parse_settings(*bytes, defaults)) return {std::move(*s), SettingsSource::Loaded};
  // Keep the user's values readable before the defaults replace them.
  bool copied = write_file_atomic(data_dir / kSettingsBadFile, *bytes).has_value();
  return {std::move(defaults), copied ? SettingsSource::Corrupt : SettingsSource::CorruptKept};
}

}  // namespace brisvane
