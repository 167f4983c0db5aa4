// Argument forms, staging and "--send-to" batches.
#include <gtest/gtest.h>

#include "app/command_line.hpp"
#include "app/setup.hpp"
#include "fake_shell.hpp"

namespace brisvane::desktop {
namespace {

using testing::Desktop;

// The id mixes upper- and lower-case hex digits, so a pass shows that both cases are accepted.
const std::string kId = "0F8FAD5B-d9cb-469f-a165-70867728950e";

TEST(CommandLineTest, UuidText) {
  EXPECT_TRUE(is_uuid_text(kId));
  EXPECT_TRUE(is_uuid_text("00000000-0000-0000-0000-000000000000"));
  // The bad forms in order: one digit short, one digit too many, a hyphen moved by one place, a
  // non-hex letter, a plus where a hyphen goes, and the empty string.
  for (std::string_view bad : {"0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                               "0f8fad5bd-9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g",
                               "0f8fad5b-d9cb-469f-a165+70867728950e", ""}) {
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
  }
}

TEST(CommandLineTest, Forms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the folder with the files
    bool opens;
    std::vector<std::string> staged;  // likewise
    // Each test folder and path in `batch` is given with "@" for the folder, just like `args` and
    // `staged`.
    std::vector<std::string> batch;   // paths in kId's batch
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, true, {}, {}},
      {"existing, dash, missing", {"@/a.txt", "-x", "@/missing"}, true, {"@/a.txt"}, {}},
      {"relative against the working directory", {"a.txt", "sub dir"}, true, {"@/a.txt", "@/sub dir"}, {}},
      {"the same path twice stays twice", {"a.txt", "@/a.txt"}, true, {"@/a.txt", "@/a.txt"}, {}},
      {"minimized ignores later paths", {"--minimized", "@/a.txt"}, false, {}, {}},
      {"minimized only as the first", {"@/a.txt", "--minimized"}, true, {"@/a.txt"}, {}},
      {"send-to", {"--send-to", kId, "rel/x.txt", "@/a.txt"}, false, {}, {"@/rel/x.txt"}},
      {"send-to with a bad id stages", {"--send-to", "device-1", "@/a.txt"}, true, {"@/a.txt"}, {}},
      {"send-to with two arguments", {"--send-to", kId}, true, {}, {}},
      {"send-to is case-sensitive", {"--Send-To", kId, "@/a.txt"}, true, {"@/a.txt"}, {}},
      {"not UTF-8", {"@/bad\xff.txt"}, true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop d;
    // Starting minimized opens no window and stages nothing, so only `handle_args` below can
    // change the staged list and the open flag.
    App& app = d.start({"--minimized"});
    const std::filesystem::path w = d.dir / "work";
    std::filesystem::create_directories(w / "sub dir");
    brisvane::testing::write_bytes(w / "a.txt", "a");
    brisvane::testing::write_bytes(w / "bad\xff.txt", "b");
    // Replaces a leading "@" with the work folder. For example, "@/a.txt" with w = "/tmp/t/work"
    // becomes "/tmp/t/work/a.txt"; other strings are left as they are.
    auto fix = [&](std::vector<std::string> v) {
      for (std::string& s : v) {
        if (s.starts_with("@")) s = w.string() + s.substr(1);
      }
      return v;
    };
    // Events and seam calls from setup and from writing the files are discarded, so the checks
    // below see only this call's effects.
    d.shell.drain();
    d.shell.delivered.clear();
    (void)d.seams.taken();

    // The result tells whether the window should open: false for "--minimized" as the first
    // argument and for a send-to batch that was accepted.
    EXPECT_EQ(handle_args(app, fix(c.args), w), c.opens);
    EXPECT_EQ(app.staged.snapshot(), fix(c.staged));
    d.shell.drain();
    std::vector<std::string> expected_events;
    // However many paths were staged, one "staged" event with a null payload is expected; with
    // nothing staged, no event at all.
    if (!c.staged.empty()) expected_events.push_back(R"({"kind":"event","name":"staged","payload":null})");
    EXPECT_EQ(d.shell.delivered, expected_events);
    auto batches = app.send_to_batches.snapshot();
    if (c.batch.empty()) {
      EXPECT_TRUE(batches.empty());
    } else {
      std::vector<std::string> got;
      for (const auto& p : batches[kId]) got.push_back(p.string());
      EXPECT_EQ(got, fix(c.batch));
      // Creating the device's batch is expected to make exactly one start-batch seam call that
      // names the device.
      EXPECT_EQ(d.seams.taken(), (std::vector<std::string>{"start_send_to_batch " + kId}));
    }
  }
}

TEST(CommandLineTest, HandOffsForOneDeviceJoinOneBatch) {
  Desktop d;
  App& app = d.start({"--minimized"});
  (void)d.seams.taken();
  for (int i = 0; i < 5; ++i) {
    // The paths are absolute and do not exist, yet all five join the batch: send-to paths are not
    // checked for existence here.
    EXPECT_FALSE(handle_args(app, {"--send-to", kId, "/f" + std::to_string(i)}, "/w"));
  }
  EXPECT_EQ(app.send_to_batches.snapshot()[kId].size(), 5u);
  // One thread per new batch.
  EXPECT_EQ(d.seams.taken(), (std::vector<std::string>{"start_send_to_batch " + kId}));
}

TEST(CommandLineTest, AFirstLaunchResolvesRelativePathsAgainstItsFolder) {
  Desktop d;
  d.write_file("settings.json", R"({"FirstRunDone": true})");
  const std::filesystem::path launch = d.dir / "launch";
  std::filesystem::create_directories(launch / "sub");
  brisvane::testing::write_bytes(launch / "a.txt", "a");
  brisvane::testing::write_bytes(launch / "sub" / "b.txt", "b");
  ASSERT_NE(std::filesystem::current_path(), launch);
  // Three relative names and "/" are passed. Only the two that exist under `launch` and the root
  // itself are staged, in argument order.
  SetupInput in = d.input({"a.txt", "sub/b.txt", "missing.txt", "/"});
  // The launch folder differs from the process's working directory (checked below), so relative
  // paths must be resolved against `in.cwd` and not the process's own folder.
  in.cwd = launch;
  auto r = setup_app(std::move(in));
  ASSERT_TRUE(r) << r.error().text;
  d.running = std::move(*r);
  EXPECT_EQ(d.app().staged.snapshot(),
            (std::vector<std::string>{(launch / "a.txt").string(), (launch / "sub" / "b.txt").string(), "/"}));
  // Settings mark the first run done and the launch is not minimized, so setup opens the window
  // once.
  EXPECT_EQ(d.shell.windows_opened, 1);
}

TEST(CommandLineTest, SecondLaunchOpensTheWindowWhenItShould) {
  Desktop d;
  d.write_file("settings.json", R"({"FirstRunDone": true})");
  d.start({"--minimized"});
  ASSERT_EQ(d.shell.windows_opened, 0);
  // The first element is the program path; "--minimized" as the first argument after it keeps the
  // window closed.
  handle_second_launch(d.cell(), {"/usr/bin/brisvane", "--minimized"}, "/");
  EXPECT_EQ(d.shell.windows_opened, 0);
  handle_second_launch(d.cell(), {"/usr/bin/brisvane"}, "/");
  EXPECT_EQ(d.shell.windows_opened, 1);
  // Before setup nothing is there to hand over to.
  AppCell empty;
  handle_second_launch(empty, {"/usr/bin/brisvane"}, "/");
  EXPECT_EQ(d.shell.windows_opened, 1);
}

}  // namespace
}  // namespace brisvane::desktop
