// The program's start once the event loop runs: everything is made here, in
// a fixed order, on the UI thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"

namespace brisvane::desktop {

struct SetupInput {
  Shell* shell = nullptr;
  Seams seams;
  NotifyFn notify;
  std::filesystem::path data_dir;
  std::vector<std::string> args;  // without the program path
  // The folder the program was launched from: relative file arguments name
  // entries in it.
  std::filesystem::path cwd;
  // Whether BRISVANE_DATA_DIR is set: the log-on entry is then left alone.
  bool data_dir_overridden = false;
  // Starts the engine's network side; start_engine with the ports from
  // BRISVANE_PORT_BASE unless a test gives another.
  std::function<Status(const std::shared_ptr<Engine>&)> start_network;
  // Reads the device facts and analytics.json in the data directory; by
  // default this computer's facts.
  std::function<std::shared_ptr<Analytics>(const std::filesystem::path& data_dir)> open_usage_data;
  // Starts the usage-data sender thread, which keeps its own reference and
  // runs until the process ends; by default posting to the service address
  // this build was configured with. An error ends the program.
  std::function<Status(const std::shared_ptr<Analytics>&)> start_usage_sender;
};

struct Running {
  std::shared_ptr<AppCell> cell;  // what the engine's callback reads
  std::shared_ptr<App> app;       // kept by main for the life of the process
  UniqueFd instance_lock;
};

inline constexpr std::string_view kNotConnectedTitle = "Brisvane is not connected";

// "Could not listen on the network ({}). Is the old Brisvane still running?"
std::string listen_failed_text(std::string_view system_error);

// Takes the data directory's lock, creates the engine, the usage data (and
// its sender thread) and App, starts the
// network side (a failure there is reported and the program goes on without
// it), applies the arguments and opens the window when they say so (always
// on the first run). An error ends the program.
Result<Running> setup_app(SetupInput input);

}  // namespace brisvane::desktop
