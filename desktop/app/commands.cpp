// The table of the page's commands.
#include <utility>

#include "app/commands.hpp"
#include "app/clip_commands.hpp"
#include "app/dispatcher.hpp"
#include "app/snapshot.hpp"
#include "app/usage_commands.hpp"

namespace brisvane::desktop {

namespace {

// Ignores its arguments and answers with snapshot_json(app); its row declares no arguments, so the
// page may call it with an empty args object.
CommandAnswer cmd_snapshot(App& app, const Json&) { return snapshot_json(app); }

}  // namespace

// Built once, on the first call, as a function-local static, and the same vector is handed out
// afterwards; the Dispatcher keeps a reference to it, which stays valid for the rest of the
// program. Names must stay distinct: Dispatcher::invoke uses the last row whose name matches.
const std::vector<CommandRow>& command_table() {
  using enum ArgType;
  // Short names for the four places a body can run, so each row fits on one line; every row picks
  // exactly one of them.
  constexpr RunsOn ui = RunsOn::CallingThread;
  constexpr RunsOn pool = RunsOn::BlockingPool;
  constexpr RunsOn transfers = RunsOn::Transfers;
  constexpr RunsOn picker = RunsOn::Picker;
  // "new_key" and "new_long_key" share cmd_new_key, so both answer with a long key.
  static const std::vector<CommandRow> table = {
      {"snapshot", {}, ui, cmd_snapshot},
      {"change", {{"option", Change}}, ui, cmd_change},
      {"set_key", {{"key", Text}}, pool, cmd_set_key},
      {"new_key", {}, ui, cmd_new_key},
      {"new_long_key", {}, ui, cmd_new_key},
      {"add_address", {{"address", Text}}, pool, cmd_add_address},
      {"forget", {{"id", Text}}, ui, cmd_forget},
      {"send_clip", {{"peer", OptionalText}}, pool, cmd_send_clip},
      {"send_files", {{"peer", Text}, {"paths", TextList}}, transfers, cmd_send_files},
      {"pick", {{"folder", Bool}}, picker, cmd_pick},
      {"clear_staged", {}, ui, cmd_clear_staged},
      {"copy_held", {}, pool, cmd_copy_held},
      {"choose_download_folder", {}, picker, cmd_choose_download_folder},
      {"open_downloads", {}, ui, cmd_open_downloads},
      {"reveal", {{"path", Text}}, ui, cmd_reveal},
      {"fix_firewall", {}, ui, cmd_fix_firewall},
      {"open_page", {{"page", Text}}, ui, cmd_open_page},
      {"finish_onboarding", {}, ui, cmd_finish_onboarding},
      {"clear_history", {}, ui, cmd_clear_history},
      {"set_analytics", {{"on", Bool}, {"source", Text}}, ui, cmd_set_analytics},
      {"track_screen", {{"screen", Text}}, ui, cmd_track_screen},
      {"track_click", {{"element", Text}, {"screen", OptionalText}}, ui, cmd_track_click},
      {"track_answer", {{"question", Text}, {"answer", TextList}}, ui, cmd_track_answer},
  };
  return table;
}

}  // namespace brisvane::desktop
