// The GTK clipboard access against real clipboard owners on an X server
// (Xvfb): xclip and a small GTK owner. GTK runs on this program's main
// thread in a plain main loop; the tests run on a second thread and reach
// the clipboard the way the desktop's worker threads do.
#include "gtk_access.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../clipboard/images.hpp"
#include "lib/subprocess.hpp"
#include "png_codec.hpp"
#include "read_write.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace brisvane {
namespace {

using namespace std::chrono_literals;

void post_to_main(std::function<void()> job) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A program started directly (no shell), killed and reaped at the end.
class Child {
 public:
  // `input`: written to its standard input, which is then closed.
  // With `read_output` its standard output is a pipe for read_line().
  Child(std::vector<std::string> argv, std::optional<std::string> input, bool read_output = false) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
      EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (read_output) {
      EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    if (input) {
      close(in[0]);
      std::size_t done = 0;
      while (done < input->size()) {
        ssize_t n = write(in[1], input->data() + done, input->size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      close(in[1]);
    }
    if (read_output) {
      close(out[1]);
      out_ = out[0];
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // One line of its output (blocking; the child writes it at once).
  std::string read_line() {
    std::string line;
    char c = 0;
    while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

void no_sleep(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

class GtkClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { access_ = make_access({}); }

  std::shared_ptr<GtkClipboardAccess> make_access(GtkClipboardOptions options) {
    auto access = std::make_shared<GtkClipboardAccess>(post_to_main, options);
    access->subscribe_owner_change([this] {
      std::lock_guard lk(m_);
      ++changes_;
      cv_.notify_all();
    });
    return access;
  }

  int changes() {
    std::lock_guard lk(m_);
    return changes_;
  }

  // Checks `condition` at every clipboard change (and a few times a second)
  // until it holds or 20 seconds have passed.
  template <class Condition>
  bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const int seen = changes();
      if (condition()) return true;
      std::unique_lock lk(m_);
      cv_.wait_for(lk, 250ms, [&] { return changes_ != seen; });
    }
    return condition();
  }

  ReadResult read(bool images = true) {
    return read_clipboard(*access_, images, no_sleep);
  }

  bool reads_text(const std::string& expected, ClipboardAccess* access = nullptr) {
    auto clip = read_clipboard(access ? *access : *access_, true, no_sleep);
    return clip && clip->clip.mime == "text/plain" &&
           std::string(clip->clip.data.begin(), clip->clip.data.end()) == expected;
  }

  std::shared_ptr<GtkClipboardAccess> access_;
  ManualClock clock_;
  Locked<ClipGuard> guard_;
  std::mutex m_;
  std::condition_variable cv_;
  int changes_ = 0;
};

TEST_F(GtkClipboardTest, ReadsTextCopiedByAnotherProgram) {
  Child xclip({"xclip", "-selection", "clipboard", "-quiet", "-i"},
              "from xclip\nsecond line \xc3\xa9");
  EXPECT_TRUE(eventually([&] { return reads_text("from xclip\nsecond line \xc3\xa9"); }));
}

TEST_F(GtkClipboardTest, ReadsTheLargestText) {
  // Arrives in many chunks (the X incremental transfer): about 5 s here, so
  // this test allows more than the usual deadline for a loaded machine. The
  // target is one that no other owner in these tests offers, so its
  // presence means this owner has the clipboard.
  auto patient = make_access({.read_timeout = 60s, .write_timeout = 5s});
  const std::string target = "text/plain;charset=utf-8";
  const std::string text(kMaxClipBytes, 'z');
  Child xclip({"xclip", "-selection", "clipboard", "-t", target, "-quiet", "-i"}, text);
  ASSERT_TRUE(eventually([&] {
    auto targets = patient->targets();
    return targets && std::ranges::count(*targets, target) == 1;
  }));
  auto clip = read_clipboard(*patient, true, no_sleep);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->clip.data.size(), text.size());
  EXPECT_EQ(clip->digest, text_digest(text));
}

TEST_F(GtkClipboardTest, TextWeWriteIsReadByAnotherProgramAndSeenAsAChange) {
  const int before = changes();
  ASSERT_TRUE(
      write_clipboard(*access_, guard_, clock_.fn(), "text/plain", bytes_of("ours\r\nline two")));
  ToolRun run = run_tool_with_deadline("xclip", {"-selection", "clipboard", "-o"}, 10s);
  ASSERT_EQ(run.start, ToolStart::Ran);
  EXPECT_EQ(run.output, "ours\nline two");
  EXPECT_TRUE(eventually([&] { return changes() > before; }));
  // Our own content reads back with the digest the write recorded.
  auto clip = read();
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->digest, guard_.lock()->last_digest);
}

TEST_F(GtkClipboardTest, ReadsAPngOfferedByAnotherProgramAndChecksTheAnswerType) {
  testing::TempDir dir;
  const Image image = testing::pattern_image(17, 9);
  const Bytes png = testing::rgb_png_of(image);
  testing::write_bytes(dir / "in.png", std::string(png.begin(), png.end()));
  Child xclip({"xclip", "-selection", "clipboard", "-t", "image/png", "-quiet", "-i",
               (dir / "in.png").string()},
              std::nullopt);
  ReadResult clip = std::unexpected(NoClipRead{});
  ASSERT_TRUE(eventually([&] {
    clip = read(true);
    return clip && clip->clip.mime == "image/png";
  }));
  EXPECT_EQ(decode_png(clip->clip.data).value(), image);
  EXPECT_EQ(clip->digest, clipboard_image_digest(image));

  EXPECT_FALSE(read(false));
  // xclip answers any target with its PNG; a text request must not take it.
  auto as_text = access_->read_target("UTF8_STRING");
  ASSERT_FALSE(as_text);
  EXPECT_EQ(as_text.error().kind, AccessFailure::Refused);
}

TEST_F(GtkClipboardTest, TargetsAndTheFirstContentComeInOneExchange) {
  Child xclip({"xclip", "-selection", "clipboard", "-quiet", "-i"}, "both at once");
  ASSERT_TRUE(eventually([&] { return reads_text("both at once"); }));

  std::vector<std::string> seen;
  auto first = access_->targets_and_read([&](const std::vector<std::string>& targets) {
    seen = targets;
    return std::optional<std::string>("UTF8_STRING");
  });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->targets, seen) << "the pick is given the owner's list";
  EXPECT_EQ(std::ranges::count(first->targets, "UTF8_STRING"), 1);
  EXPECT_EQ(first->picked, "UTF8_STRING");
  ASSERT_TRUE(first->bytes && *first->bytes);
  EXPECT_EQ(std::string((*first->bytes)->begin(), (*first->bytes)->end()), "both at once");

  auto none = access_->targets_and_read([](const auto&) { return std::optional<std::string>(); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->targets.empty());
  EXPECT_FALSE(none->bytes) << "nothing picked, nothing read";
}

TEST_F(GtkClipboardTest, TheFirstContentOfTheExchangeChecksTheAnswerType) {
  testing::TempDir dir;
  const Bytes png = testing::rgb_png_of(testing::pattern_image(3, 4));
  testing::write_bytes(dir / "in.png", std::string(png.begin(), png.end()));
  Child xclip({"xclip", "-selection", "clipboard", "-t", "image/png", "-quiet", "-i",
               (dir / "in.png").string()},
              std::nullopt);
  auto pick = [](std::string target) {
    return [target](const auto&) { return std::optional<std::string>(target); };
  };
  ASSERT_TRUE(eventually([&] {
    auto first = access_->targets_and_read(pick("image/png"));
    return first && first->bytes && *first->bytes && **first->bytes == png;
  }));
  // xclip answers any target with its PNG: a text request must not take it.
  auto as_text = access_->targets_and_read(pick("UTF8_STRING"));
  ASSERT_TRUE(as_text);
  ASSERT_TRUE(as_text->bytes);
  ASSERT_FALSE(*as_text->bytes);
  EXPECT_EQ(as_text->bytes->error().kind, AccessFailure::Refused);
}

TEST_F(GtkClipboardTest, PngWeWriteIsReadByAnotherProgram) {
  const Image image = testing::pattern_image(6, 11);
  ASSERT_TRUE(write_clipboard(*access_, guard_, clock_.fn(), "image/png", testing::png_of(image)));
  ToolRun run =
      run_tool_with_deadline("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"}, 10s);
  ASSERT_EQ(run.start, ToolStart::Ran);
  auto decoded = decode_png(bytes_of(run.output));
  ASSERT_TRUE(decoded) << decoded.error().detail;
  EXPECT_EQ(*decoded, image);
}

TEST_F(GtkClipboardTest, APasswordManagerMarkerHidesTheText) {
  const char* owner = std::getenv("CLIPBOARD_TEST_OWNER");
  ASSERT_TRUE(owner);
  Child helper({owner, "s3cret", "x-kde-passwordManagerHint"}, std::nullopt, true);
  ASSERT_EQ(helper.read_line(), "ready");
  ASSERT_TRUE(eventually([&] {
    auto targets = access_->targets();
    return targets && std::ranges::count(*targets, "x-kde-passwordManagerHint") == 1;
  }));
  EXPECT_FALSE(read());
  // The text itself is there to read: only the marker keeps it out.
  auto text = access_->read_target("UTF8_STRING");
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text->begin(), text->end()), "s3cret");
}

TEST_F(GtkClipboardTest, AnOwnerThatNeverAnswersTimesOutWhileTheMainLoopRuns) {
  // A repeated request would take two time-outs (4 s); one leaves almost
  // 2 s of margin for a busy machine.
  auto impatient = make_access({.read_timeout = 2s, .write_timeout = 5s});
  Child stuck({"xclip", "-selection", "clipboard", "-quiet", "-i"}, "stuck");
  ASSERT_TRUE(eventually([&] { return reads_text("stuck"); }));
  ASSERT_EQ(kill(stuck.pid(), SIGSTOP), 0);

  const auto start = std::chrono::steady_clock::now();
  auto pending =
      std::async(std::launch::async, [&] { return read_clipboard(*impatient, true, no_sleep); });
  // Meanwhile the main loop runs jobs.
  auto ran = std::make_shared<std::promise<void>>();
  post_to_main([ran] { ran->set_value(); });
  EXPECT_EQ(ran->get_future().wait_for(5s), std::future_status::ready);

  EXPECT_FALSE(pending.get());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3900ms) << "a timed-out request is not repeated";

  // A new owner is read at once, while the old request is still unanswered.
  Child next({"xclip", "-selection", "clipboard", "-quiet", "-i"}, "after");
  EXPECT_TRUE(eventually([&] { return reads_text("after", impatient.get()); }));
}

TEST_F(GtkClipboardTest, AWriteTheCallerGaveUpOnNeverLands) {
  ASSERT_TRUE(access_->write_text("current"));
  // A main thread that is busy: jobs wait in this queue.
  auto held = std::make_shared<std::vector<std::function<void()>>>();
  std::mutex held_mutex;
  GtkClipboardAccess late(
      [&](std::function<void()> job) {
        std::lock_guard lk(held_mutex);
        held->push_back(std::move(job));
      },
      {.read_timeout = 1s, .write_timeout = 200ms});
  auto written = late.write_text("stale");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, AccessFailure::TimedOut);

  // The main thread gets to the job after the caller gave up: it is skipped.
  auto done = std::make_shared<std::promise<void>>();
  {
    std::lock_guard lk(held_mutex);
    for (auto& job : *held) post_to_main(std::move(job));
  }
  post_to_main([done] { done->set_value(); });
  ASSERT_EQ(done->get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(reads_text("current"));
}

TEST_F(GtkClipboardTest, OnTheMainThreadReadsFailAtOnceAndWritesRunInline) {
  auto outcome = std::make_shared<std::promise<std::pair<bool, bool>>>();
  post_to_main([this, outcome] {
    auto targets = access_->targets();
    auto first = access_->targets_and_read([](const auto&) { return std::optional<std::string>(); });
    const bool read_refused = !targets && targets.error().kind == AccessFailure::Unavailable &&
                              !first && first.error().kind == AccessFailure::Unavailable;
    const bool wrote = access_->write_text("from the main thread").has_value();
    outcome->set_value({read_refused, wrote});
  });
  auto future = outcome->get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), std::make_pair(true, true));
  EXPECT_TRUE(reads_text("from the main thread"));
}

}  // namespace
}  // namespace brisvane

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  int result = 1;
  std::thread tests([&] {
    result = RUN_ALL_TESTS();
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
  gtk_main();
  tests.join();
  return result;
}
