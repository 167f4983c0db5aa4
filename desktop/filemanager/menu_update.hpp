// Keeps the file-manager menu in step with the paired devices and the menu
// switch. Safe to call from any thread; concurrent calls run one after the
// other, and each reads the state only once it holds the lock, so the last
// call to finish always writes the newest device list.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/api.hpp"
#include "filemanager/xdg_homes.hpp"
#include "lib/locked.hpp"

namespace brisvane::desktop::filemanager {

struct MenuState {
  bool enabled = false;
  std::vector<PeerView> devices;
};

// The running program's path; nothing when it cannot be read or the file
// was replaced while running (it reads "... (deleted)").
std::optional<std::string> current_program_path();

class FileManagerMenu {
 public:
  // `program_path` answers the path to write into the entries. With
  // `leave_alone` (a data folder chosen by BRISVANE_DATA_DIR, as tests and
  // second copies use) the menus are neither written nor removed.
  FileManagerMenu(XdgHomes homes, std::function<std::optional<std::string>()> program_path, bool leave_alone)
      : homes_(std::move(homes)), program_path_(std::move(program_path)), leave_alone_(leave_alone) {}

  // Reads `read_state` under the lock; writes nothing when the signature of
  // what it read equals the last one written.
  void update(const std::function<MenuState()>& read_state);

  // Where the key store lives: outside the data folder, with the user's
  // configuration.
  std::filesystem::path key_store_root() const { return homes_.config_home / "brisvane-registry"; }

 private:
  XdgHomes homes_;
  std::function<std::optional<std::string>()> program_path_;
  bool leave_alone_;
  Locked<std::string> signature_;
};

}  // namespace brisvane::desktop::filemanager
