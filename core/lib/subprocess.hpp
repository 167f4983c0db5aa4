// Running an outside program with a deadline: its standard output is read
// on the calling thread, and the program with everything it started is
// killed when the time is up.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace brisvane {

enum class ToolStart { Ran, NotFound, Failed };

struct ToolRun {
  ToolStart start = ToolStart::Failed;
  std::string output;      // standard output read until the end or the deadline
  bool timed_out = false;  // the process group was killed at the deadline
  // The program wrote more than the output cap: its process group was killed
  // at once and `output` is empty.
  bool too_much_output = false;
};

// The most standard output a run keeps by default.
inline constexpr std::size_t kToolOutputCap = 16 * 1024 * 1024;

// Starts `program` with `args` in a process group of its own, input and error
// output on /dev/null, standard output on a pipe. Reads until the output ends
// and the program has exited, or until `time_limit` has passed; then the whole
// group is killed. The pipe is closed and the program reaped before return, so
// a descendant that keeps the pipe open cannot hold the caller. A read error
// leaves no output. More than `max_output` bytes of output end the run at
// once the same way, with no output (too_much_output): memory stays bounded
// whatever the program writes.
ToolRun run_tool_with_deadline(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds time_limit,
                               std::size_t max_output = kToolOutputCap);

}  // namespace brisvane
