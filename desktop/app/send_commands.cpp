// Sending files from the page, the native pickers, and the staged list.
#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "app/fill.hpp"
#include "lib/file_io.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace brisvane::desktop {

std::string not_utf8_path_text(std::string_view what) {
  return fill("{} has a name that is not valid UTF-8; Brisvane cannot use it.", {what});
}

namespace {

// The text of `path`'s components: "." and ".." resolved, without a
// trailing "/" ("/a/b/" and "/a/b" are the same folder), so that paths with
// the same components have the same text.
std::string normal_text(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// What the offered entries say about a path by its name alone: where each
// entry it lies within led when offered, and whether it was offered itself.
struct Covering {
  std::vector<std::string> places;
  bool offered_itself = false;
};

// Looks up the path and each folder above it, up to the root.
Covering covering(const OfferedPaths& offered, const std::filesystem::path& path) {
  Covering out;
  if (!path.is_absolute()) return out;
  const std::string wanted = normal_text(path);
  std::string_view at = wanted;
  for (;;) {
    if (auto it = offered.find(std::string(at)); it != offered.end()) {
      out.places.push_back(it->second.resolved);
      if (at.size() == wanted.size()) out.offered_itself = true;
    }
    if (at == "/") break;
    const std::size_t slash = at.rfind('/');
    at = at.substr(0, slash == 0 ? 1 : slash);
  }
  return out;
}

// Where a path leads now, links followed, as the kernel names what it
// opens; a path with nothing there is placed where it would be. Nothing
// when its place cannot be found out.
std::optional<std::string> place_now(const std::filesystem::path& path) {
  if (UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC)); fd) {
    auto at = real_path_of(fd.get());
    if (!at) return std::nullopt;
    return normal_text(*at);
  }
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return normal_text(resolved);
}

std::expected<std::string, std::string> check_covered(const Covering& covered,
                                                      const std::filesystem::path& path) {
  if (covered.places.empty()) return std::unexpected(not_offered_path_text(path.native()));
  // Named inside what was offered; it must also lead inside it, links
  // followed, as the engine will open it.
  const std::optional<std::string> now = place_now(path);
  if (!now) return std::unexpected(unreadable_path_text(path.native()));
  for (const std::string& place : covered.places) {
    if (lies_within(place, *now)) return place;
  }
  if (covered.offered_itself) return std::unexpected(leads_elsewhere_text(path.native()));
  return std::unexpected(not_offered_path_text(path.native()));
}

}  // namespace

OfferedPath offered_path(std::string_view path) {
  const std::filesystem::path p(path);
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(p, ec);
  // A path that cannot be followed now is taken as written: what is asked
  // for below it must then lead there without links.
  return OfferedPath{normal_text(p), normal_text(ec ? p : resolved)};
}

void offer_paths(App& app, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  // Resolved before the lock: the file system may be slow.
  std::vector<OfferedPath> fresh;
  fresh.reserve(paths.size());
  for (const std::string& p : paths) fresh.push_back(offered_path(p));
  auto offered = app.offered.lock();
  for (OfferedPath& p : fresh) {
    // Offered again: it leads where it leads now.
    std::string key = p.lexical;
    offered->insert_or_assign(std::move(key), std::move(p));
  }
}

std::expected<std::string, std::string> check_offered_path(
    const OfferedPaths& offered, const std::filesystem::path& path) {
  return check_covered(covering(offered, path), path);
}

std::string not_offered_path_text(std::string_view path) {
  return fill("\"{}\" was not picked, dropped or handed to Brisvane, so it is not sent.", {path});
}

std::string leads_elsewhere_text(std::string_view path) {
  return fill("\"{}\" now leads somewhere else than when it was picked; pick it again.", {path});
}

std::string unreadable_path_text(std::string_view path) {
  return fill("\"{}\" cannot be read, so it is not sent.", {path});
}

CommandAnswer cmd_send_files(App& app, const Json& args) {
  std::vector<std::filesystem::path> paths;
  for (const Json& p : args.at("paths")) paths.emplace_back(p.get<std::string>());
  if (paths.empty()) return OrderedJson(0);
  // Only what the person offered leaves the machine; the page names the
  // paths, but the page alone cannot widen that set. The entries are looked
  // up under the lock, the file system is asked after it.
  std::vector<Covering> covered;
  covered.reserve(paths.size());
  {
    auto offered = app.offered.lock();
    for (const std::filesystem::path& p : paths) covered.push_back(covering(*offered, p));
  }
  // The place each path was found within goes with the send, which opens
  // each file when its turn comes, maybe minutes later: a file saved again
  // meanwhile is sent as it is then, but nothing that leads outside that
  // place by then.
  std::vector<std::string> within;
  within.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto checked = check_covered(covered[i], paths[i]);
    if (!checked) return std::unexpected(std::move(checked.error()));
    within.push_back(std::move(*checked));
  }
  FileSendReport report =
      send_files_to_peer(*app.engine, paths, args.at("peer").get<std::string>(), within);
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
