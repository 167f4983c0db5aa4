// The notifier: never blocks its callers, keeps the newest when full, and
// escapes bodies for services that read markup.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/notifier.hpp"
#include "app/window_events.hpp"
#include "fake_shell.hpp"

namespace brisvane::desktop {
namespace {

// Stands in for a notification service that can hang. Each show() records "title|body", wakes any
// wait_shown() caller and then blocks until open() is called. The constructor flag sets what
// body_takes_markup() reports, so a test can choose whether bodies should arrive escaped.
class GatedSink final : public NotificationSink {
 public:
  explicit GatedSink(bool markup) : markup_(markup) {}
  bool body_takes_markup() override { return markup_; }
  void show(const std::string& title, const std::string& body) override {
    std::unique_lock lk(m_);
    shown_.push_back(title + "|" + body);
    cv_.notify_all();
    // One condition variable serves both sides, so the notify_all above is what lets wait_shown()
    // see the new entry while this call stays blocked.
    cv_.wait(lk, [&] { return open_; });
  }
  void open() {
    std::lock_guard lk(m_);
    open_ = true;
    // Once open_ is set, every blocked and later show() returns at once.
    cv_.notify_all();
  }
  bool wait_shown(std::size_t n) {
    std::unique_lock lk(m_);
    // Gives up after 30 seconds and returns false, so a stuck notifier fails the test instead of
    // hanging it.
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return shown_.size() >= n; });
  }
  std::vector<std::string> shown() {
    std::lock_guard lk(m_);
    return shown_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> shown_;
  bool open_ = false;
  bool markup_;
};

TEST(NotifierTest, EscapesMarkup) {
  // Each of & < > " and ' becomes its entity, and everything else is kept in place.
  EXPECT_EQ(escape_markup(R"(R&D <b>plan</b> "x" 'y'.txt)"), "R&amp;D &lt;b&gt;plan&lt;/b&gt; &quot;x&quot; &apos;y&apos;.txt");
  // Non-ASCII UTF-8 text such as ü passes through unchanged.
  EXPECT_EQ(escape_markup("plain ü"), "plain ü");
}

TEST(NotifierTest, HungServiceNeverBlocksCallersAndTheNewestAreKept) {
  auto sink = std::make_shared<GatedSink>(true);
  Notifier notifier(sink, 3);
  notifier.show("t0", "<0>");
  ASSERT_TRUE(sink->wait_shown(1));  // the service now hangs on the first one
  // Each call must return at once, or this loop would hang behind the blocked sink. The expected
  // result at the end shows that, with the 3 given above, t1 to t3 are dropped as t4 to t6 arrive.
  for (int i = 1; i <= 6; ++i) notifier.show("t" + std::to_string(i), "b" + std::to_string(i));
  sink->open();
  ASSERT_TRUE(sink->wait_shown(4));
  // Only t0's body changes, from "<0>" to "&lt;0&gt;", because this sink takes markup.
  EXPECT_EQ(sink->shown(), (std::vector<std::string>{"t0|&lt;0&gt;", "t4|b4", "t5|b5", "t6|b6"}));
}

TEST(NotifierTest, BodyIsLeftAsIsWhenTheServiceTakesPlainText) {
  auto sink = std::make_shared<GatedSink>(false);
  sink->open();
  Notifier notifier(sink);
  notifier.show("Received from A&B", "R&D <b>.txt");
  ASSERT_TRUE(sink->wait_shown(1));
  // Title and body arrive byte for byte; the & and < are not escaped.
  EXPECT_EQ(sink->shown(), (std::vector<std::string>{"Received from A&B|R&D <b>.txt"}));
}

TEST(WindowEventsTest, ClosingWakesTheSenderAndQuitsSavingOnlyWithoutATrayHost) {
  for (bool tray_host : {false, true}) {
    SCOPED_TRACE(tray_host);
    testing::Desktop d;
    d.consent_on_file();
    d.seams.tray_host = tray_host;
    App& app = d.start();
    (void)d.seams.taken();
    app.analytics->add_transfer(events::Transfer{"clipboard_text", "send", "lan", 5, true});
    const std::string before = brisvane::testing::read_bytes(d.data_dir() / "analytics.json");
    // Cleared here, so the check below shows that the close itself woke the sender.
    app.analytics->lock()->wake = false;

    on_window_destroyed(&app, std::chrono::milliseconds(0));

    EXPECT_TRUE(d.seams.taken().empty());
    EXPECT_TRUE(app.analytics->lock()->wake);
    // Without a tray host the shell is told to quit with code 0; with one, quit is never asked
    // for.
    EXPECT_EQ(d.shell.quit_code, tray_host ? std::nullopt : std::optional<int>(0));
    const std::string after = brisvane::testing::read_bytes(d.data_dir() / "analytics.json");
    if (tray_host) {
      // The program goes on: the statistics wait for the sender.
      EXPECT_EQ(after, before);
      EXPECT_EQ(app.analytics->lock()->transfer_stats.size(), 1u);
    } else {
      // The close is the quit: the statistics are saved as an event.
      Json file = Json::parse(after);
      ASSERT_EQ(file["queue"].size(), 1u);
      EXPECT_EQ(file["queue"][0]["name"], "transfer");
      EXPECT_EQ(file["queue"][0]["props"]["count"], 1);
    }
  }
}

}  // namespace
}  // namespace brisvane::desktop
