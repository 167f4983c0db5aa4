// The file-manager menu's update: signature check, then every writer.
#include "filemanager/menu_update.hpp"

#include <unistd.h>

#include "filemanager/menu_devices.hpp"
#include "filemanager/menu_writer.hpp"
#include "filemanager/registry.hpp"
#include "lib/threads.hpp"

namespace brisvane::desktop::filemanager {

std::optional<std::string> current_program_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::string text = exe.string();
  // Replaced in place by an upgrade: the old path is no longer this program.
  if (text.ends_with(" (deleted)")) return std::nullopt;
  return text;
}

void FileManagerMenu::update(const std::function<MenuState()>& read_state) {
  if (leave_alone_) return;
  auto stored = signature_.lock();
  MenuState state = read_state();
  std::string signature = menu_signature(state.enabled, state.devices);
  if (*stored == signature) return;
  std::optional<std::string> program = program_path_();
  // Without a usable path nothing is written, and the signature stays old so
  // the next call tries again.
  if (!program) return;
  *stored = signature;
  std::vector<MenuDevice> devices = menu_devices(state.devices);
  KeyStore store(key_store_root());
  write_menu_keys(store, *program, devices, state.enabled);
  // The signature is already stored, so this state is not tried again: say
  // why a device is missing from the file manager.
  if (Status exported = export_menus(homes_.data_home, *program, devices, state.enabled); !exported)
    log_line("The file-manager menu could not be written: " + exported.error().text);
}

}  // namespace brisvane::desktop::filemanager
