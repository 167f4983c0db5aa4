// The check a send from the page runs before its first byte: every path it
// names must have been offered (picked, dropped or staged). Here N files
// were dropped one by one and are then sent together, so N paths are checked
// against N offered entries. The engine has no sync key, so it sends nothing
// and answers at once: what is timed is the check.
//   bench_offered_paths [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "analytics/analytics.hpp"
#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/shell.hpp"
#include "engine/api.hpp"

namespace brisvane::desktop {
namespace {

// A window that is never shown: the send command posts nothing to it.
class NoShell final : public Shell {
 public:
  void post(std::function<void()>) override {}
  bool run_and_wait(std::function<void()> job, std::chrono::milliseconds) override {
    job();
    return true;
  }
  void deliver_to_page(const std::string&, PageLoad) override {}
  void open_window() override {}
  void quit(int) override {}
};

// A folder of its own under the system's temporary folder, removed at the end.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brisvane-bench-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void BM_SendCheckOfDroppedFiles(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  ScratchDir dir;
  const std::filesystem::path dropped = dir.path / "Dropped";
  std::filesystem::create_directories(dropped);
  std::vector<std::string> paths;
  paths.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "photo-%05zu.jpg", i);
    paths.push_back((dropped / name).native());
    std::ofstream(paths.back()) << "x";
  }

  NoShell shell;
  App app(engine_new(dir.path / "data", [](EngineEvent) {}),
          Analytics::open(dir.path / "data", DeviceFacts{"linux", "1.0.0", "Bench OS", "Bench PC"}),
          shell, Seams{}, [](std::string, std::string) {});
  for (const std::string& p : paths) offer_paths(app, {p});  // one drop per file

  const Json args = {{"peer", "nobody"}, {"paths", paths}};
  for (auto _ : state) {
    CommandAnswer answer = cmd_send_files(app, args);
    // Every path passed the check when the engine's own refusal comes back.
    if (answer || answer.error() != kNoSyncKey) {
      state.SkipWithError(answer ? "sent" : answer.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_SendCheckOfDroppedFiles)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brisvane::desktop
