// Running an outside program with a deadline: its standard output is read
// on the calling thread, and the program with everything it started is
// killed when the time is up.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace brisvane {

enum class ToolStart { Ran, NotFound, Failed };

struct ToolRun {
  ToolStart start = ToolStart::Failed;
  std::string output;      // standard output read until the end or the deadline
  bool timed_out = false;  // the process group was killed at the deadline
};

// Starts `program` with `args` in a process group of its own, input and error
// output on /dev/null, standard output on a pipe. Reads until the output ends
// and the program has exited, or until `time_limit` has passed; then the whole
// group is killed. The pipe is closed and the program reaped before return, so
// a descendant that keeps the pipe open cannot hold the caller. A read error
// leaves no output.
ToolRun run_tool_with_deadline(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds time_limit);

}  // namespace brisvane
