// Matching, argument reading, running and answering.
#include "app/fill.hpp"
#include "app/dispatcher.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "lib/threads.hpp"

namespace brisvane::desktop {

// Filled by fill, e.g. the name "nope" gives "command nope not found".
std::string command_not_found_text(std::string_view name) { return fill("command {} not found", {name}); }

std::string command_failed_text(std::string_view name, std::string_view what) {
  return fill("command {} failed: {}", {name, what});
}

namespace {

// Checks the row's arguments in their declared order; the first refusal from check_arg becomes the
// answer, and the body does not run. A body that throws is still answered: a std::exception with
// what() "disk full" from "forget" gives "command forget failed: disk full", and any other thrown
// value gives "unknown failure".
CommandAnswer run_body(const CommandRow& row, App& app, const Json& args) {
  for (const ArgSpec& wanted : row.args) {
    if (auto ok = check_arg(row.name, args, wanted); !ok) return std::unexpected(ok.error());
  }
  try {
    return row.body(app, args);
  } catch (const std::exception& e) {
    return std::unexpected(command_failed_text(row.name, e.what()));
  } catch (...) {
    return std::unexpected(command_failed_text(row.name, "unknown failure"));
  }
}

}  // namespace

// Scans the whole table without stopping early, so with duplicate names the last matching row
// wins.
bool Dispatcher::invoke(std::string_view name, const Json& args, Responder respond) {
  const CommandRow* row = nullptr;
  for (const CommandRow& r : table_) {
    if (r.name == name) row = &r;
  }
  if (!row) return false;
  // A UI-thread command is answered before invoke returns.
  if (row->runs_on == RunsOn::CallingThread) {
    respond(run_body(*row, *app_, args));
    return true;
  }
  // The job copies args and respond, because the caller's args reference may not outlive it. The
  // shared_ptr copy of app_ keeps App alive until the job ends, and row points into the long-lived
  // table.
  auto job = [row, app = app_, args, respond] {
    // The failure is preset so that, if assigning run_body's result throws, respond still gets an
    // answer.
    CommandAnswer answer = std::unexpected(command_failed_text(row->name, "unknown failure"));
    try {
      answer = run_body(*row, *app, args);
    } catch (...) {
      // run_body catches the body's failures; this is only the copy of a
      // result running out of memory. The call is still answered below.
    }
    respond(std::move(answer));
  };
  if (row->runs_on == RunsOn::BlockingPool) {
    pool_.submit(std::move(job));
    return true;
  }
  // A lane that refuses the job is answered at once with its error text, so even then respond runs
  // exactly once.
  ThreadLane& lane = row->runs_on == RunsOn::Picker ? app_->lanes.picker : app_->lanes.transfers;
  if (Status started = lane.submit(job); !started)
    respond(std::unexpected(command_failed_text(row->name, started.error().text)));
  return true;
}

// Malformed calls degrade instead of failing. A missing or non-string "cmd" becomes "", which
// matches no row and is answered as not found. A missing or non-object "args" becomes {}, and the
// row's check_arg then judges each declared argument.
void Dispatcher::handle_page_message(std::string_view text, PageLoad page) {
  std::optional<Json> call = parse_json_strict(text);
  if (!call || !call->is_object()) {
    log_line("page message dropped: not a JSON object");
    return;
  }
  auto id = call->find("id");
  if (id == call->end() || !id->is_number_unsigned()) {
    log_line("page message dropped: no call id");
    return;
  }
  std::uint64_t call_id = id->get<std::uint64_t>();
  auto cmd = call->find("cmd");
  std::string name = (cmd != call->end() && cmd->is_string()) ? cmd->get<std::string>() : std::string();
  auto a = call->find("args");
  Json args = (a != call->end() && a->is_object()) ? *a : Json::object();
  // Captures page, so the answer goes only to the load that made the call, even if the page has
  // reloaded since.
  auto respond = [app = app_, page, call_id](CommandAnswer answer) { app->page.answer(page, call_id, answer); };
  // invoke answers nothing when the name is unknown, so only this line answers that case.
  if (!invoke(name, args, respond)) respond(std::unexpected(command_not_found_text(name)));
}

}  // namespace brisvane::desktop
