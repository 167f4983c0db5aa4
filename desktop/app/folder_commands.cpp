// The download folder, showing received files, the firewall row, the
// privacy page, the end of onboarding and clearing the history.
#include <filesystem>
#include <string>
#include <system_error>

#include "app/commands.hpp"

namespace brisvane::desktop {

namespace {

// Shows `item` in the file manager when it still exists; nothing otherwise.
// Without a file manager the answer says where the item is, so the user is
// not left with a button that does nothing.
CommandAnswer show_existing(App& app, const std::filesystem::path& item) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(item, ec);
  if (ec || !std::filesystem::exists(status)) return OrderedJson(nullptr);
  const bool is_folder = std::filesystem::is_directory(status);
  if (!app.seams.file_manager_available()) {
    const std::string where = (is_folder ? item : item.parent_path()).string();
    return std::unexpected("No file manager is set up on this computer. " +
                           std::string(is_folder ? "The folder is " : "The file is in ") + where);
  }
  app.seams.show_in_file_manager(item, is_folder);
  return OrderedJson(nullptr);
}

}  // namespace

CommandAnswer cmd_choose_download_folder(App& app, const Json&) {
  std::vector<std::filesystem::path> picked = app.seams.pick(true, PickFor::DownloadFolder);
  if (picked.empty()) return OrderedJson(nullptr);
  const std::string text = picked.front().native();
  // Saving a lossy form would send received files to another folder.
  if (!is_valid_utf8(text)) return std::unexpected(not_utf8_path_text("The chosen folder"));
  TextResult saved = update_settings(*app.engine, [&](Settings& s) { s.download_folder = text; });
  if (!saved) return std::unexpected(saved.error());
  return OrderedJson(text);
}

CommandAnswer cmd_open_downloads(App& app, const Json&) {
  const std::filesystem::path folder = settings_snapshot(*app.engine).download_folder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return show_existing(app, folder);
}

CommandAnswer cmd_reveal(App& app, const Json& args) {
  const std::string wanted = args.at("path").get<std::string>();
  // Only what the history names can be shown: the page cannot point the
  // file manager at arbitrary paths.
  for (const Entry& entry : history_snapshot(*app.engine)) {
    if (entry.path && *entry.path == wanted) return show_existing(app, wanted);
  }
  return OrderedJson(nullptr);
}

// Linux has no per-program firewall rule to add; the page hides this row
// on Linux, and the README names the ports a host firewall must allow.
CommandAnswer cmd_fix_firewall(App&, const Json&) {
  return std::unexpected(std::string(kFirewallNotAddedText));
}

CommandAnswer cmd_open_page(App& app, const Json& args) {
  if (args.at("page").get<std::string>() != "privacy") return OrderedJson(nullptr);
  if (!app.seams.browser_available()) {
    return std::unexpected(std::string("No web browser is set up on this computer to open the privacy policy."));
  }
  app.seams.open_privacy_page();
  return OrderedJson(nullptr);
}

CommandAnswer cmd_finish_onboarding(App& app, const Json&) {
  TextResult saved = update_settings(*app.engine, [](Settings& s) { s.onboarded = true; });
  if (!saved) return std::unexpected(saved.error());
  return OrderedJson(nullptr);
}

CommandAnswer cmd_clear_history(App& app, const Json&) {
  TextResult cleared = clear_history(*app.engine);
  if (!cleared) return std::unexpected(cleared.error());
  return OrderedJson(nullptr);
}

}  // namespace brisvane::desktop
