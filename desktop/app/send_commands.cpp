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
  std::vector<std::string> dropped;
  for (const std::filesystem::path& p : picked) {
    const std::string& text = p.native();
    // A path with bytes that are not UTF-8 would arrive at the page as a
    // different path: leave it out and name it (invalid bytes replaced).
    if (!is_valid_utf8(text)) {
      dropped.push_back(not_utf8_path_text(fill("\"{}\"", {clean_utf8(p.filename().native())})));
      continue;
    }
    out.push_back(text);
  }
  // Nothing left to answer: the reason is the answer. Otherwise the page
  // gets the rest and the history says what was left out.
  if (out.empty() && !dropped.empty()) return std::unexpected(dropped.front());
  for (const std::string& text : dropped) history_add(*app.engine, "error", text);
  return out;
}

CommandAnswer cmd_clear_staged(App& app, const Json&) {
  app.staged.lock()->clear();
  return OrderedJson(nullptr);
}

}  // namespace brisvane::desktop
