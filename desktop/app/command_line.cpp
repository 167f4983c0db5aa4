// Argument forms, staging and the "--send-to" hand-off.
#include "app/command_line.hpp"

#include <system_error>

#include "app/commands.hpp"
#include "lib/text.hpp"

namespace brisvane::desktop {

// Takes 36 characters with dashes at positions 8, 13, 18 and 23 and hex digits of either case
// elsewhere, e.g. the 8-4-4-4-12 form.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::filesystem::path absolute_arg_path(const std::filesystem::path& cwd, std::string_view arg) {
  std::filesystem::path p{std::string(arg)};
  // With an empty cwd a relative argument stays relative.
  if (!p.is_absolute() && !cwd.empty()) return cwd / p;
  return p;
}

std::vector<std::string> existing_path_args(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::vector<std::string> found;
  for (const std::string& arg : args) {
    // Every argument starting with '-' is skipped, including a file whose name begins with one.
    if (!arg.empty() && arg.front() == '-') continue;
    std::string path = absolute_arg_path(cwd, arg).string();
    // Paths whose text is not valid UTF-8 are dropped, since staged holds UTF-8 only.
    if (clean_utf8(path) != path) continue;
    std::error_code ec;
    // An error while checking counts as not existing.
    if (!std::filesystem::exists(path, ec)) continue;
    found.push_back(std::move(path));
  }
  return found;
}

bool handle_args(App& app, const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  // Arguments after the third are ignored, and the path is queued without checking that it exists.
  if (args.size() >= 3 && args[0] == "--send-to" && is_uuid_text(args[1])) {
    const std::string& device = args[1];
    std::filesystem::path path = absolute_arg_path(cwd, args[2]);
    bool new_batch = false;
    {
      auto batches = app.send_to_batches.lock();
      auto [it, inserted] = batches->try_emplace(device);
      it->second.push_back(std::move(path));
      new_batch = inserted;
    }
    // Only the path that creates a device's entry starts a batch; later paths while the entry
    // exists join its pending list.
    if (new_batch) app.seams.start_send_to_batch(device);
    return false;
  }
  if (!args.empty() && args[0] == "--minimized") return false;
  std::vector<std::string> paths = existing_path_args(args, cwd);
  // Returning true with nothing staged still opens the window.
  if (paths.empty()) return true;
  // Staged paths may be sent; each leads only where it led now.
  offer_paths(app, paths);
  {
    auto staged = app.staged.lock();
    staged->insert(staged->end(), paths.begin(), paths.end());
  }
  app.page.emit("staged", OrderedJson(nullptr));
  return true;
}

void handle_second_launch(const AppCell& cell, const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  std::shared_ptr<App> app = cell.get();
  // A launch that arrives before setup built App, or after it is gone, is dropped.
  if (!app) return;
  std::vector<std::string> args;
  // argv[0], the program itself, is left out.
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());
  if (handle_args(*app, args, cwd)) app->shell.open_window();
}

}  // namespace brisvane::desktop
