// The page's commands: one table of the 23 names with their arguments and
// where each runs, and the dispatcher that reads the arguments, runs the
// body and answers every call exactly once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/args.hpp"
#include "app/page_channel.hpp"
#include "app/worker_pool.hpp"
#include "lib/json.hpp"

namespace brisvane::desktop {

enum class RunsOn {
  CallingThread,  // the UI thread, to the end
  BlockingPool,   // a worker; the answer is posted back
  // Threads of their own, for what can take minutes, so that the workers
  // stay free for the short commands: App's lanes, which the tray's sends
  // and pickers take too. Transfers: at most kSendsAtOnce at once; later
  // calls wait their turn in order.
  Transfers,
  // The native pickers: one open at a time; the next opens once it closed.
  Picker,
};

// The body gets arguments that check_arg has accepted.
using CommandBody = std::function<CommandAnswer(App& app, const Json& args)>;

struct CommandRow {
  std::string_view name;
  std::vector<ArgSpec> args;  // read in this order; the first bad one answers
  RunsOn runs_on;
  CommandBody body;
};

// Every command of the page, in one place.
const std::vector<CommandRow>& command_table();

// Texts of the dispatcher itself.
std::string command_not_found_text(std::string_view name);
std::string command_failed_text(std::string_view name, std::string_view what);

using Responder = std::function<void(CommandAnswer)>;

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<App> app, WorkerPool& pool, const std::vector<CommandRow>& table = command_table())
      : app_(std::move(app)), pool_(pool), table_(table) {}

  // On the UI thread. False when no command has this exact name (nothing is
  // answered then); otherwise `respond` is called exactly once, now or later
  // from another thread, also when the body throws.
  bool invoke(std::string_view name, const Json& args, Responder respond);

  // A raw call from the page load `page`, {"id": n, "cmd": name, "args":
  // {...}}: runs it and sends the answer (the not-found text included)
  // through the page channel to that load only. A message without a usable
  // id cannot be answered and is dropped.
  void handle_page_message(std::string_view text, PageLoad page);

 private:
  std::shared_ptr<App> app_;
  WorkerPool& pool_;
  const std::vector<CommandRow>& table_;
};

}  // namespace brisvane::desktop
