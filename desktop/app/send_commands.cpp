// Sending files from the page, the native pickers, and the staged list.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "app/fill.hpp"
#include "lib/text.hpp"

namespace brisvane::desktop {

std::string not_utf8_path_text(std::string_view what) {
  return fill("{} has a name that is not valid UTF-8; Brisvane cannot use it.", {what});
}

namespace {

// The path's components after "." and ".." are resolved, without a
// trailing empty one ("/a/b/" and "/a/b" are the same folder).
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const std::filesystem::path& part : path.lexically_normal()) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// True when `inner` is `outer` or lies below it.
bool is_within(const std::vector<std::filesystem::path>& outer,
               const std::vector<std::filesystem::path>& inner) {
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// Where `path` leads now: every link followed, a missing tail kept as
// written. Nothing when that cannot be found out.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

}  // namespace

OfferedPath offered_path(std::string path) {
  const std::filesystem::path p(path);
  // A path that cannot be followed now is taken as written: what is asked
  // for below it must then lead there without links.
  std::filesystem::path resolved = resolve(p).value_or(p.lexically_normal());
  return OfferedPath{std::move(path), std::move(resolved)};
}

void offer_paths(App& app, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  // Resolved before the lock: the file system may be slow.
  std::vector<OfferedPath> fresh;
  for (const std::string& p : paths) fresh.push_back(offered_path(p));
  auto offered = app.offered.lock();
  for (OfferedPath& p : fresh) {
    auto same = [&](const OfferedPath& o) { return o.path == p.path; };
    // Offered again: it leads where it leads now.
    if (auto it = std::find_if(offered->begin(), offered->end(), same); it != offered->end())
      *it = std::move(p);
    else
      offered->push_back(std::move(p));
  }
}

bool is_offered_path(const std::vector<OfferedPath>& offered, const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  const std::vector<std::filesystem::path> wanted = components(path);
  std::optional<std::vector<std::filesystem::path>> wanted_resolved;
  for (const OfferedPath& o : offered) {
    const std::filesystem::path root(o.path);
    if (!root.is_absolute() || !is_within(components(root), wanted)) continue;
    // Named inside what was offered; it must also lead inside it, links
    // followed, as the engine will open it.
    if (!wanted_resolved) {
      std::optional<std::filesystem::path> resolved = resolve(path);
      if (!resolved) return false;
      wanted_resolved = components(*resolved);
    }
    if (is_within(components(o.resolved), *wanted_resolved)) return true;
  }
  return false;
}

std::string not_offered_path_text(std::string_view path) {
  return fill("\"{}\" was not picked, dropped or handed to Brisvane, so it is not sent.", {path});
}

CommandAnswer cmd_send_files(App& app, const Json& args) {
  std::vector<std::filesystem::path> paths;
  for (const Json& p : args.at("paths")) paths.emplace_back(p.get<std::string>());
  if (paths.empty()) return OrderedJson(0);
  {
    // Only what the person offered leaves the machine; the page names the
    // paths, but the page alone cannot widen that set.
    const std::vector<OfferedPath> allowed = app.offered.snapshot();
    for (const std::filesystem::path& p : paths) {
      if (!is_offered_path(allowed, p)) return std::unexpected(not_offered_path_text(p.native()));
    }
  }
  FileSendReport report =
      send_files_to_peer(*app.engine, paths, args.at("peer").get<std::string>());
  // Any failure is an error answer, so the page keeps the files staged and
  // the person sees why; only a clean send answers its count.
  if (report.failed_count > 0)
    return std::unexpected(report.first_error.value_or(
        fill("{} files were not sent.", {std::to_string(report.failed_count)})));
  return OrderedJson(report.sent_count);
}

namespace {

// What a pick left out because of names that are not UTF-8 (invalid bytes
// replaced): one text however many there were, naming the first three.
std::string left_out_text(const std::vector<std::string>& names) {
  if (names.size() == 1) return not_utf8_path_text(fill("\"{}\"", {names.front()}));
  constexpr std::size_t kNamed = 3;
  std::string listed;
  for (std::size_t i = 0; i < names.size() && i < kNamed; ++i) {
    if (i > 0) listed += ", ";
    listed += fill("\"{}\"", {names[i]});
  }
  if (names.size() > kNamed) listed += fill(" and {} more", {std::to_string(names.size() - kNamed)});
  return fill("{} items were left out because their names are not valid UTF-8: {}.",
              {std::to_string(names.size()), listed});
}

}  // namespace

CommandAnswer cmd_pick(App& app, const Json& args) {
  const bool folder = args.at("folder").get<bool>();
  std::vector<std::filesystem::path> picked = app.seams.pick(folder, PickFor::Sending);
  if (folder && picked.size() > 1) picked.resize(1);
  OrderedJson out = OrderedJson::array();
  std::vector<std::string> dropped;
  for (const std::filesystem::path& p : picked) {
    const std::string& text = p.native();
    // A path with bytes that are not UTF-8 would arrive at the page as a
    // different path: leave it out and name it.
    if (!is_valid_utf8(text)) {
      dropped.push_back(clean_utf8(p.filename().native()));
      continue;
    }
    out.push_back(text);
  }
  if (!dropped.empty()) {
    // Nothing left to answer: the reason is the answer. Otherwise the page
    // gets the rest and one history entry says what was left out (a folder
    // of such names must not push everything else out of the history).
    const std::string text = left_out_text(dropped);
    if (out.empty()) return std::unexpected(text);
    history_add(*app.engine, "error", text);
  }
  offer_paths(app, out.get<std::vector<std::string>>());
  return out;
}

CommandAnswer cmd_clear_staged(App& app, const Json&) {
  // The page keeps what it staged until it is sent: the paths were offered
  // when they were staged and stay sendable.
  app.staged.lock()->clear();
  return OrderedJson(nullptr);
}

}  // namespace brisvane::desktop
