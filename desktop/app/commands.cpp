// The table of the page's commands. Commands whose work is built by later
// pieces answer that they are not available yet, after their arguments have
// been read like every other command's.
#include <utility>

#include "app/clip_commands.hpp"
#include "app/dispatcher.hpp"
#include "app/snapshot.hpp"

namespace brisvane::desktop {

namespace {

CommandRow not_yet(std::string_view name, std::vector<ArgSpec> args, RunsOn runs_on) {
  return CommandRow{name, std::move(args), runs_on,
                    [name](App&, const Json&) -> CommandAnswer { return std::unexpected(command_not_available_text(name)); }};
}

CommandAnswer cmd_snapshot(App& app, const Json&) { return snapshot_json(app); }

}  // namespace

const std::vector<CommandRow>& command_table() {
  using enum ArgType;
  constexpr RunsOn ui = RunsOn::CallingThread;
  constexpr RunsOn pool = RunsOn::BlockingPool;
  static const std::vector<CommandRow> table = {
      {"snapshot", {}, ui, cmd_snapshot},
      not_yet("change", {{"option", Change}}, ui),
      not_yet("set_key", {{"key", Text}}, pool),
      not_yet("new_key", {}, ui),
      not_yet("new_long_key", {}, ui),
      not_yet("add_address", {{"address", Text}}, pool),
      not_yet("forget", {{"id", Text}}, ui),
      {"send_clip", {{"peer", OptionalText}}, pool, cmd_send_clip},
      not_yet("send_files", {{"peer", Text}, {"paths", TextList}}, pool),
      not_yet("pick", {{"folder", Bool}}, pool),
      not_yet("clear_staged", {}, ui),
      {"copy_held", {}, pool, cmd_copy_held},
      not_yet("choose_download_folder", {}, pool),
      not_yet("open_downloads", {}, ui),
      not_yet("reveal", {{"path", Text}}, ui),
      not_yet("fix_firewall", {}, ui),
      not_yet("open_page", {{"page", Text}}, ui),
      not_yet("finish_onboarding", {}, ui),
      not_yet("clear_history", {}, ui),
      not_yet("set_analytics", {{"on", Bool}, {"source", Text}}, ui),
      not_yet("track_screen", {{"screen", Text}}, ui),
      not_yet("track_click", {{"element", Text}, {"screen", OptionalText}}, ui),
      not_yet("track_answer", {{"question", Text}, {"answer", TextList}}, ui),
  };
  return table;
}

}  // namespace brisvane::desktop
