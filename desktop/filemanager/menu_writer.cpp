// The menu's key layout and its Linux file-manager exports.
#include "app/fill.hpp"
#include "filemanager/menu_writer.hpp"

#include <sys/stat.h>

#include <set>

#include "filemanager/desktop_entry.hpp"
#include "paths.hpp"

namespace brisvane::desktop::filemanager {

namespace fs = std::filesystem;

// Example: root "Directory" gives Software\Classes\Directory\shell\Brisvane.Send, which the key
// store splits into one folder per part.
std::string verb_key(std::string_view root) { return fill("Software\\Classes\\{}\\shell\\Brisvane.Send", {root}); }

namespace {

Status write_root(KeyStore& store, std::string_view root, const std::string& program,
                  const std::vector<MenuDevice>& devices) {
  const std::string verb = verb_key(root);
  // The program path is in quotes so that a path with spaces stays whole.
  const std::string icon = fill("\"{}\",0", {program});
  // The verb key is created first, because set_value refuses a key that does not exist.
  if (Status s = store.create_key(verb); !s) return s;
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"MUIVerb", kMenuTitle},
                             {"Icon", icon},
                             {"MultiSelectModel", "Player"},
                             {"SubCommands", ""}})
    if (Status s = store.set_value(verb, name, value); !s) return s;
  for (const MenuDevice& d : devices) {
    // Each device key is named by its id, which menu_devices lets through only as UUID text.
    const std::string key = verb + "\\shell\\" + d.id;
    Status s = store.create_key(key);
    // The statuses are chained: the first failing step skips the rest and returns, so later
    // devices under this root are not written.
    if (s) s = store.set_value(key, "MUIVerb", "Send to " + double_ampersands(d.name));
    if (s) s = store.set_value(key, "Icon", icon);
    if (s) s = store.set_value(key, "MultiSelectModel", "Player");
    if (s) s = store.create_key(key + "\\command");
    // Example: program /opt/b and id X give "/opt/b" --send-to X "%1", with the selected file in
    // place of %1.
    if (s) s = store.set_value(key + "\\command", "", fill("\"{}\" --send-to {} \"%1\"", {program, d.id}));
    if (!s) return s;
  }
  return {};
}

}  // namespace

void write_menu_keys(KeyStore& store, const std::string& program, const std::vector<MenuDevice>& devices,
                     bool enabled) {
  // The old tree is removed under each root whether or not a new one follows, so turning the menu
  // off or losing every device clears it.
  for (std::string_view root : kRoots) {
    (void)store.delete_tree(verb_key(root));  // absent is fine
    if (!enabled || devices.empty()) continue;
    (void)write_root(store, root, program, devices);
  }
}

fs::path kde_service_menu_path(const fs::path& data_home) {
  return data_home / "kio" / "servicemenus" / "brisvane-send.desktop";
}

fs::path nautilus_scripts_dir(const fs::path& data_home) {
  return data_home / "nautilus" / "scripts" / std::string(kMenuTitle);
}

Result<std::string> kde_service_menu_text(const std::string& program, const std::vector<MenuDevice>& devices) {
  std::string text =
      "[Desktop Entry]\nType=Service\nMimeType=all/all;\nX-KDE-Priority=TopLevel\nX-KDE-Submenu=" +
      key_file_value(std::string(kMenuTitle)) + "\nActions=";
  // The actions are named by device index, e.g. "brisvane0;brisvane1;", matching the [Desktop
  // Action brisvaneN] groups written below.
  for (std::size_t i = 0; i < devices.size(); ++i) text += fill("brisvane{};", {std::to_string(i)});
  text += "\n";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // Exec quoting is done first and key-file escaping second, as the reader undoes them in the
    // opposite order. exec_line fails only on a control character, and the whole file is then
    // refused.
    Result<std::string> exec = exec_line({program, "--send-to", devices[i].id});
    if (!exec) return std::unexpected(exec.error());
    // %f: one file per process, as the launcher starts the command once per file.
    text += fill("\n[Desktop Action brisvane{}]\nName={}\nExec={} %f\n",
                 {std::to_string(i), key_file_value("Send to " + double_ampersands(devices[i].name)),
                  key_file_value(*exec)});
  }
  return text;
}

std::vector<std::string> script_names(const std::vector<MenuDevice>& devices) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const MenuDevice& d : devices) {
    std::string base;
    for (char c : d.name)
      if (c != '/') base += c;
    // Slashes are removed so a name cannot reach another folder; a name that is left empty, "." or
    // ".." is not a usable file name and becomes "device".
    if (base.empty() || base == "." || base == "..") base = "device";
    std::string name = base;
    // Example: three devices named "Laptop" give "Laptop", "Laptop (2)" and "Laptop (3)"; the
    // count keeps rising past any name already taken.
    for (int n = 2; taken.contains(name); ++n) name = fill("{} ({})", {base, std::to_string(n)});
    taken.insert(name);
    out.push_back(name);
  }
  return out;
}

std::string nautilus_script_text(const std::string& program, const MenuDevice& device) {
  // The program path and id are shell-quoted. Each item is started in the background, and wait
  // keeps the script running until all of them have ended.
  return fill(
      "#!/bin/sh\n"
      "# Sends the selected files and folders to {} with Brisvane, one start per item.\n"
      "for item in \"$@\"; do\n"
      "  {} --send-to {} \"$item\" &\n"
      "done\n"
      "wait\n",
      {device.name, shell_quote(program), shell_quote(device.id)});
}

Status export_menus(const fs::path& data_home, const std::string& program, const std::vector<MenuDevice>& devices,
                    bool enabled) {
  std::error_code ec;
  const fs::path kde = kde_service_menu_path(data_home);
  const fs::path scripts = nautilus_scripts_dir(data_home);
  // Errors from removal are ignored, as a missing file or folder is the usual case.
  fs::remove(kde, ec);
  fs::remove_all(scripts, ec);
  if (!enabled || devices.empty()) return {};

  Result<std::string> service = kde_service_menu_text(program, devices);
  if (!service) return std::unexpected(service.error());
  // A failed service menu becomes the result, but the scripts are still written.
  Status result = write_file_atomic(kde, *service);
  // Newer KDE versions run local service menus only when they are executable.
  if (result) ::chmod(kde.c_str(), 0755);

  std::vector<std::string> names = script_names(devices);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    fs::path file = scripts / names[i];
    Status s = write_file_atomic(file, nautilus_script_text(program, devices[i]));
    if (s) ::chmod(file.c_str(), 0755);
    // Only the first failure is returned, and the remaining scripts are still attempted.
    if (!s && result) result = s;
  }
  return result;
}

}  // namespace brisvane::desktop::filemanager
