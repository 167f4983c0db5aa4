// "--send-to" batches with a clock that only the batch's own sleeps move, so
// the quiet period and the 20-second wait run at once.
#include "filemanager/send_to_batch.hpp"

#include <gtest/gtest.h>

#include <new>
#include <thread>

namespace brisvane::desktop::filemanager {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The only id that device_name resolves; any other id gets no name.
const std::string kDev = "0f8fad5b-d9cb-469f-a165-70867728950e";

// One notify call, title and body compared together, so a test can check the whole sequence of
// notifications.
struct Note {
  std::string title, body;
  bool operator==(const Note&) const = default;
};

// Fakes every port of a batch run and records what the batch did. Sleeps only advance the manual
// clock, so long waits finish at once.
struct Fixture {
  ManualClock clock;
  Locked<Batches> batches;
  Locked<DeviceLocks> locks;
  // Setting this to nullopt makes the device look unpaired.
  std::optional<std::string> name = "Laptop";
  // The device comes online once the clock has passed this much of the run.
  std::optional<std::chrono::milliseconds> online_after = 0ms;
  // The value relay_connected reports to the batch.
  bool relay = false;
  int hellos = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void(std::size_t)> on_sleep;  // called with the sleep's number
  std::vector<std::vector<fs::path>> sends;
  // Returned by every send; by default it reports one file sent.
  FileSendReport report{.sent_count = 1};
  bool send_throws = false;  // the send ends by a thrown failure
  std::vector<Note> notes;
  // Taken when the fixture is built; online_after and the waited times are measured from here.
  MonoTime start = clock.now();

  BatchPorts ports() {
    return BatchPorts{
        .sleep =
            [this](std::chrono::milliseconds d) {
              sleeps.push_back(d);
              // The clock moves before on_sleep runs, so a hand-off made in the hook sees the
              // later time.
              clock.advance(d);
              if (on_sleep) on_sleep(sleeps.size());
            },
        .now = clock.fn(),
        .device_name = [this](const std::string& id) { return id == kDev ? name : std::nullopt; },
        .is_online = [this](const std::string&) { return online_after && clock.now() - start >= *online_after; },
        .announce_hello = [this] { ++hellos; },
        .relay_connected = [this] { return relay; },
        .send_files =
            [this](const std::vector<fs::path>& paths, const std::string& id) {
              EXPECT_EQ(id, kDev);
              sends.push_back(paths);
              // The paths are recorded before the throw, so the test can see the send was
              // attempted.
              if (send_throws) throw std::bad_alloc();
              return report;
            },
        .notify = [this](std::string t, std::string b) { notes.push_back({std::move(t), std::move(b)}); },
    };
  }
  // Appends to the device's queue under the lock, as a new "--send-to" hand-off does.
  void hand_over(fs::path p) { (*batches.lock())[kDev].push_back(std::move(p)); }
  // Runs the batch synchronously on this thread with this fixture's ports.
  void run() { run_send_to_batch(batches, locks, kDev, ports()); }
};

TEST(SendToBatch, OneFileForAnOnlineDevice) {
  Fixture f;
  f.hand_over("/home/u/report.pdf");
  f.run();
  // Two one-second sleeps make up the 2000 ms quiet period that WaitingForTheDevice subtracts. The
  // device is online from the start, so no hello is sent and there is no further wait.
  EXPECT_EQ(f.sleeps, (std::vector<std::chrono::milliseconds>{1000ms, 1000ms}));
  EXPECT_EQ(f.sends, (std::vector<std::vector<fs::path>>{{"/home/u/report.pdf"}}));
  EXPECT_EQ(f.notes, (std::vector<Note>{{"Sending to Laptop", "report.pdf"}, {"Sent to Laptop", "report.pdf"}}));
  EXPECT_EQ(f.hellos, 0);
  // The batch is removed from the shared map once it has run.
  EXPECT_TRUE(f.batches.lock()->empty());
}

// A send that ends by a thrown failure, not a refusal, is told once, as a
// failed one is, and ends only the batch.
TEST(SendToBatch, ASendEndedByAThrownFailureIsToldOnce) {
  Fixture f;
  f.send_throws = true;
  f.hand_over("/home/u/report.pdf");
  f.run();
  // The send is attempted once, with no retry; the failure note ends with the exception's own
  // text.
  EXPECT_EQ(f.sends.size(), 1u);
  EXPECT_EQ(f.notes, (std::vector<Note>{{"Sending to Laptop", "report.pdf"},
                                        {"Sending to Laptop failed", "report.pdf: std::bad_alloc"}}));
}

// A batch whose thread could not start leaves the queue, said so, so the
// device's next hand-off starts one of its own instead of joining it.
TEST(SendToBatch, ABatchThatCouldNotStartLeavesTheQueue) {
  Fixture f;
  f.hand_over("/home/u/a.txt");
  f.hand_over("/home/u/b.txt");
  // The queued paths are taken and counted, so two hand-offs give the body "2 items: no thread".
  drop_unstarted_batch(f.batches, kDev, "no thread", [&](std::string t, std::string b) {
    f.notes.push_back({std::move(t), std::move(b)});
  });
  EXPECT_TRUE(f.batches.lock()->empty());
  EXPECT_EQ(f.notes, (std::vector<Note>{{"Not sent", "2 items: no thread"}}));
  // Nothing queued for the device: nothing to say.
  drop_unstarted_batch(f.batches, kDev, "no thread", [&](std::string t, std::string b) {
    f.notes.push_back({std::move(t), std::move(b)});
  });
  EXPECT_EQ(f.notes.size(), 1u);
}

TEST(SendToBatch, HandOffsDuringTheQuietPeriodJoinOneSend) {
  Fixture f;
  f.hand_over("/a");
  // Each hand-off lands between two looks at the queue, after the batch has already started its
  // quiet period.
  f.on_sleep = [&](std::size_t n) {
    if (n == 1) f.hand_over("/b");
    if (n == 2) f.hand_over("/docs/");
  };
  // The report's file count appears in the done note as "(6 files)", next to the three items that
  // were handed over.
  f.report = {.sent_count = 6};
  f.run();
  // One step per look: 1 -> 2 -> 3 items, then a quiet second.
  EXPECT_EQ(f.sleeps.size(), 3u);
  EXPECT_EQ(f.sends, (std::vector<std::vector<fs::path>>{{"/a", "/b", "/docs/"}}));
  EXPECT_EQ(f.notes, (std::vector<Note>{{"Sending to Laptop", "3 items"}, {"Sent to Laptop", "3 items (6 files)"}}));
}

TEST(SendToBatch, OneFolderCountsItsFiles) {
  Fixture f;
  f.hand_over("/home/u/Photos");
  f.report = {.sent_count = 4};
  f.run();
  // A single path is summed up by its last name, with the file count taken from the report.
  EXPECT_EQ(f.notes.back(), (Note{"Sent to Laptop", "Photos (4 files)"}));
}

TEST(SendToBatch, Summaries) {
  // With one path the summary is its last name, with trailing slashes dropped, and "/" stays as it
  // is. A byte that is not valid UTF-8 becomes U+FFFD. No paths or several paths give a count
  // instead.
  EXPECT_EQ(batch_summary({"/x/y.txt"}), "y.txt");
  EXPECT_EQ(batch_summary({"/"}), "/");
  EXPECT_EQ(batch_summary({"/x/dir/"}), "dir");
  EXPECT_EQ(batch_summary({"/x/dir//"}), "dir");
  EXPECT_EQ(batch_summary({"rel/dir/"}), "dir");
  EXPECT_EQ(batch_summary({"/x/bad\xff"}), "bad\uFFFD");
  EXPECT_EQ(batch_summary({}), "0 items");
  EXPECT_EQ(batch_summary({"/a", "/b"}), "2 items");
}

TEST(SendToBatch, WaitingForTheDevice) {
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> online_after;
    bool relay;
    bool sent;
  };
  // online_after counts from the start of the run, so 2000 ms plus 5000 ms means 5 s after the
  // quiet period. A device that never comes online makes the batch wait the full 20 s, and it
  // sends only if the relay is up.
  std::vector<Case> cases = {
      {"online 5 s into the wait", 2000ms + 5000ms, false, true},
      {"never online, relay down", std::nullopt, false, false},
      {"never online, relay up", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.online_after = c.online_after;
    f.relay = c.relay;
    f.hand_over("/a.txt");
    f.run();
    // A device not yet online after the quiet period gets exactly one hello.
    EXPECT_EQ(f.hellos, 1) << c.what;
    EXPECT_EQ(f.sends.size(), c.sent ? 1u : 0u) << c.what;
    // The 2000 ms quiet period is subtracted: in the online case the clock reads 7000 ms, which
    // leaves 5000 ms.
    auto waited = f.clock.now() - f.start - 2000ms;
    if (c.online_after) {
      // The send starts at the first poll after the device is seen.
      EXPECT_EQ(waited, 5000ms) << c.what;
    } else {
      // A device that never came online costs the full 20000 ms wait, whatever the relay state.
      EXPECT_EQ(waited, 20000ms) << c.what;
    }
    // With the relay up the batch sends anyway and ends with an ordinary "Sent"; with it down, the
    // last note says the device is offline.
    Note last = c.sent ? Note{"Sent to Laptop", "a.txt"} : Note{"Laptop is offline", "Not sent: a.txt"};
    EXPECT_EQ(f.notes.back(), last) << c.what;
  }
}

TEST(SendToBatch, FailuresAndUnpairedDevices) {
  {
    Fixture f;
    f.hand_over("/a");
    f.hand_over("/b");
    // The failure note gives failed out of sent plus failed (1 of 3), then first_error after ". ".
    f.report = {.first_error = "b: denied", .sent_count = 2, .failed_count = 1};
    f.run();
    EXPECT_EQ(f.notes.back(), (Note{"Sending to Laptop failed", "1 of 3 not sent. b: denied"}));
  }
  {
    Fixture f;
    f.hand_over("/a");
    f.report = {.sent_count = 0, .failed_count = 1};
    f.run();
    // With no first_error, the body ends in ". " with nothing after it.
    EXPECT_EQ(f.notes.back(), (Note{"Sending to Laptop failed", "1 of 1 not sent. "}));
  }
  {
    Fixture f;
    // With no name the device counts as unpaired, so nothing is sent and the note says so.
    f.name = std::nullopt;
    f.hand_over("/a");
    f.run();
    EXPECT_TRUE(f.sends.empty());
    EXPECT_EQ(f.notes, (std::vector<Note>{{"Not sent", "a: that device is no longer paired."}}));
    EXPECT_TRUE(f.batches.lock()->empty()) << "the batch is taken even when nothing is sent";
  }
}

TEST(SendToBatch, BatchesForOneDeviceNeverInterleave) {
  Fixture f;
  std::mutex notes_mutex;
  std::vector<std::string> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto ports = f.ports();
  // Real short sleeps replace the clock, so the two threads actually run at the same time.
  ports.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); };
  ports.send_files = [&](const std::vector<fs::path>& paths, const std::string&) {
    // fetch_add returns a non-zero value only when another send is still in progress.
    if (running.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(5ms);
    running.fetch_sub(1);
    return FileSendReport{.sent_count = paths.size()};
  };
  ports.notify = [&](std::string t, std::string) {
    std::lock_guard lk(notes_mutex);
    order.push_back(t);
  };
  f.hand_over("/first");
  std::thread one([&] { run_send_to_batch(f.batches, f.locks, kDev, ports); });
  // Wait until the first batch was taken, then hand over a second one.
  while (!f.batches.lock()->empty()) std::this_thread::sleep_for(1ms);
  f.hand_over("/second");
  std::thread two([&] { run_send_to_batch(f.batches, f.locks, kDev, ports); });
  one.join();
  two.join();
  EXPECT_FALSE(overlapped);
  // The second batch's "Sending" note comes only after the first batch's "Sent", so the two runs
  // did not interleave.
  EXPECT_EQ(order, (std::vector<std::string>{"Sending to Laptop", "Sent to Laptop", "Sending to Laptop",
                                             "Sent to Laptop"}));
}

}  // namespace
}  // namespace brisvane::desktop::filemanager
