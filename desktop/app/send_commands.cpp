// Sending files from the page, the native pickers, and the staged list.
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/fill.hpp"
#include "lib/text.hpp"

namespace brisvane::desktop {

std::string not_utf8_path_text(std::string_view what) {
  return fill("{} has a name that is not valid UTF-8; Brisvane cannot use it.", {what});
}

CommandAnswer cmd_send_files(App& app, const Json& args) {
  std::vector<std::filesystem::path> paths;
  for (const Json& p : args.at("paths")) paths.emplace_back(p.get<std::string>());
  if (paths.empty()) return OrderedJson(0);
  FileSendReport report =
      send_files_to_peer(*app.engine, paths, args.at("peer").get<std::string>());
  // Any failure is an error answer, so the page keeps the files staged and
  // the person sees why; only a clean send answers its count.
  if (report.failed_count > 0)
    return std::unexpected(report.first_error.value_or(
        fill("{} files were not sent.", {std::to_string(report.failed_count)})));
  return OrderedJson(report.sent_count);
}

CommandAnswer cmd_pick(App& app, const Json& args) {
  const bool folder = args.at("folder").get<bool>();
  std::vector<std::filesystem::path> picked = app.seams.pick(folder);
  if (folder && picked.size() > 1) picked.resize(1);
  OrderedJson out = OrderedJson::array();
  for (const std::filesystem::path& p : picked) {
    const std::string& text = p.native();
    // A path with bytes that are not UTF-8 would arrive at the page as a
    // different path; name it (with its invalid bytes replaced) and stop.
    if (!is_valid_utf8(text)) {
      std::string shown = clean_utf8(p.filename().native());
      return std::unexpected(not_utf8_path_text(fill("\"{}\"", {shown})));
    }
    out.push_back(text);
  }
  return out;
}

CommandAnswer cmd_clear_staged(App& app, const Json&) {
  app.staged.lock()->clear();
  return OrderedJson(nullptr);
}

}  // namespace brisvane::desktop
