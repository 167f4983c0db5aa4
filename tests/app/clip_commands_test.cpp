// The page's clipboard commands: which devices send_clip aims at and how its
// answer carries the send's result, and copy_held's write, its error answer
// and the clip that comes back when the write fails.
#include "app/clip_commands.hpp"

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "app/setup.hpp"
#include "fake_shell.hpp"

namespace brisvane::desktop {
namespace {

using testing::Desktop;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Records every id list the send seam is called with, under `m`, and answers each call with
// `result`, which defaults to a count of one.
struct SendRecorder {
  std::mutex m;
  std::vector<std::vector<std::string>> targets;
  std::expected<std::size_t, std::string> result = std::size_t{1};
};

// Builds the app with its clipboard send seam replaced by one that logs into `rec` and stores it
// in `d.running`, so `d.app()` returns it. `rec` is captured by reference and must outlive the
// app. Setup failure throws because this helper returns a reference, not a result a test could
// assert on.
App& start_with_sender(Desktop& d, SendRecorder& rec) {
  SetupInput in = d.input();
  in.seams.send_clipboard_now = [&rec](const std::vector<std::string>& ids) {
    std::lock_guard lk(rec.m);
    rec.targets.push_back(ids);
    return rec.result;
  };
  auto r = setup_app(std::move(in));
  if (!r) throw std::runtime_error(r.error().text);
  d.running = std::move(*r);
  return d.app();
}

TEST(ClipCommandsTest, SendClipTargetsAndAnswers) {
  struct Case {
    const char* name;
    Json args;
    std::expected<std::size_t, std::string> result;
    std::vector<std::string> expected_targets;
    CommandAnswer expected;
  };
  // No device is online in a fresh engine: without a peer nothing is sent
  // (the clipboard is not read) and the page is told so.
  const std::vector<Case> cases = {
      {"one named device, online or not",
       Json{{"peer", "dev-1"}},
       std::size_t{1},
       {"dev-1"},
       OrderedJson(1)},
      {"null peer: the devices online (none)",
       Json{{"peer", nullptr}},
       std::size_t{1},
       {},
       std::unexpected("No devices online.")},
      {"no peer at all", Json::object(), std::size_t{1}, {}, std::unexpected("No devices online.")},
      {"the send's error text unchanged",
       Json{{"peer", "dev-2"}},
       std::unexpected("No sync key is set"),
       {"dev-2"},
       std::unexpected("No sync key is set")},
  };
  // Each case gets its own Desktop and recorder, so targets and results from one case never reach
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop d;
    SendRecorder rec;
    rec.result = c.result;
    App& app = start_with_sender(d, rec);
    CommandAnswer answer = cmd_send_clip(app, c.args);
    EXPECT_EQ(answer, c.expected);
    // An empty expected list means the seam must not have been called at all, which is different
    // from being called with an empty list.
    if (c.expected_targets.empty()) {
      EXPECT_TRUE(rec.targets.empty());
    } else {
      ASSERT_EQ(rec.targets.size(), 1u);
      EXPECT_EQ(rec.targets[0], c.expected_targets);
    }
  }
}

TEST(ClipCommandsTest, BothRunOnTheWorkerPool) {
  // Walks the whole command table but checks only the rows of the two clipboard commands.
  for (const CommandRow& row : command_table()) {
    if (row.name == "send_clip" || row.name == "copy_held") {
      EXPECT_EQ(row.runs_on, RunsOn::BlockingPool) << row.name;
    }
  }
}

// Drains the shell so queued messages are delivered, returns them parsed, then clears the
// delivered list. The next call therefore sees only later events.
std::vector<Json> page_events(Desktop& d) {
  d.shell.drain();
  std::vector<Json> out = d.shell.messages();
  d.shell.delivered.clear();
  return out;
}

TEST(ClipCommandsTest, CopyHeldWritesTheClipOnce) {
  Desktop d;
  d.seams.clipboard_works = true;
  App& app = d.start();
  *app.held.lock() = HeldClip{"Bob", "text/plain", bytes_of("kept")};
  (void)d.seams.taken();
  // The seam log was emptied just before, so the write and the tray refresh checked below come
  // from this call alone. A successful copy answers JSON null.
  EXPECT_EQ(cmd_copy_held(app, Json::object()), CommandAnswer(OrderedJson(nullptr)));
  EXPECT_EQ(d.seams.clipboard_writes, (std::vector<std::string>{"text/plain:kept"}));
  // A successful write clears the held clip, which is why the second call below finds nothing to
  // write.
  EXPECT_FALSE(app.held.snapshot());
  EXPECT_EQ(d.seams.taken(), (std::vector<std::string>{"write_clipboard", "refresh_tray"}));
  // Nothing held any more: no write, no refresh.
  EXPECT_EQ(cmd_copy_held(app, Json::object()), CommandAnswer(OrderedJson(nullptr)));
  EXPECT_TRUE(d.seams.taken().empty());
  EXPECT_EQ(d.seams.clipboard_writes.size(), 1u);
}

TEST(ClipCommandsTest, FailedCopyAnswersTheErrorAndKeepsTheClip) {
  Desktop d;
  d.seams.clipboard_works = false;
  App& app = d.start();
  *app.held.lock() = HeldClip{"Bob", "text/plain", bytes_of("kept")};
  (void)page_events(d);
  (void)d.seams.taken();
  // With `clipboard_works` false and no `write_error` set, the fake fails with this text. That
  // failure is about the clipboard, not the clip.
  EXPECT_EQ(cmd_copy_held(app, Json::object()),
            CommandAnswer(std::unexpected("another app has the clipboard locked")));
  // The clip is still held after the failure, with its sender and bytes unchanged.
  auto held = app.held.snapshot();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->from, "Bob");
  EXPECT_EQ(held->data, bytes_of("kept"));
  EXPECT_EQ(d.seams.taken(), (std::vector<std::string>{"write_clipboard", "refresh_tray"}));
  // The newest entry comes first, so index 0 is the one this failed copy added.
  std::vector<Entry> history = history_snapshot(*app.engine);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0].kind, "error");
  EXPECT_EQ(history[0].text, "Clipboard from Bob not copied: another app has the clipboard locked");
  // The page learns that the clip is still waiting, after the error entry.
  std::vector<Json> events = page_events(d);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["name"], "history");
  EXPECT_EQ(events[1]["name"], "held");
  EXPECT_EQ(events[1]["payload"], "Bob");
}

// Setting `write_error` makes the failure about the clip itself. Unlike a locked clipboard, this
// drops the held clip and sends no "held" event.
TEST(ClipCommandsTest, ACopyRefusedForTheClipItselfDropsIt) {
  Desktop d;
  d.seams.clipboard_works = false;
  d.seams.write_error = "the image is too large";
  App& app = d.start();
  *app.held.lock() = HeldClip{"Bob", "image/png", bytes_of("huge")};
  (void)page_events(d);
  EXPECT_EQ(cmd_copy_held(app, Json::object()), CommandAnswer(std::unexpected("the image is too large")));
  EXPECT_FALSE(app.held.snapshot()) << "it could never be written";
  std::vector<Entry> history = history_snapshot(*app.engine);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0].text, "Clipboard from Bob not copied: the image is too large");
  for (const Json& e : page_events(d)) EXPECT_NE(e["name"], "held");
}

TEST(ClipCommandsTest, ANewerClipWinsOverTheOneThatFailed) {
  Desktop d;
  // `app_ptr` is filled in only after setup returns. The seam dereferences it only when a copy
  // runs, by which time it points at the app.
  App* app_ptr = nullptr;
  SetupInput in = d.input();
  // A newer clip is held while the copy of the older one is being written.
  in.seams.write_clipboard = [&app_ptr](std::string_view, ByteSpan) -> TextResult {
    *app_ptr->held.lock() = HeldClip{"Ann", "text/plain", bytes_of("new")};
    return std::unexpected("another app has the clipboard locked");
  };
  auto r = setup_app(std::move(in));
  ASSERT_TRUE(r) << r.error().text;
  d.running = std::move(*r);
  App& app = d.app();
  app_ptr = &app;
  *app.held.lock() = HeldClip{"Bob", "text/plain", bytes_of("old")};
  // A failed copy answers an error, and the error answer tests as false.
  EXPECT_FALSE(cmd_copy_held(app, Json::object()));
  auto held = app.held.snapshot();
  // The failure does not put the older clip back over the newer one that was held while the write
  // ran.
  ASSERT_TRUE(held);
  EXPECT_EQ(held->from, "Ann");
  EXPECT_EQ(held->data, bytes_of("new"));
}

}  // namespace
}  // namespace brisvane::desktop
