// The tray icon's question to the StatusNotifier watcher, against a stand-in
// watcher (tests/desktop/sni_host.py) on the test's own session bus, under
// Xvfb. Freed memory touched by a late answer shows under the address
// sanitizer.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "tray/tray_gtk.hpp"

namespace brisvane::desktop::tray {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the machine may be busy with other tests.
constexpr auto kWait = 60s;

// Runs the main loop until `done` or the deadline; false on the deadline.
template <class Done>
bool iterate_until(Done done) {
  const auto deadline = Clock::now() + kWait;
  bool timed_out = false;
  guint timer = g_timeout_add(
      std::chrono::duration_cast<std::chrono::milliseconds>(kWait).count(),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!done() && !timed_out && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);
  return done();
}

// The stand-in watcher, its output read line by line through the main loop.
class Watcher {
 public:
  Watcher() {
    const char* script = std::getenv("SNI_HOST");
    EXPECT_NE(script, nullptr) << "SNI_HOST is not set";
    GError* error = nullptr;
    const auto pipes = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    proc_ = g_subprocess_new(pipes, &error, "/usr/bin/python3", script ? script : "", "--hold-answers", nullptr);
    EXPECT_NE(proc_, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    if (proc_) lines_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(proc_));
  }
  ~Watcher() {
    if (lines_) g_object_unref(lines_);
    if (proc_) {
      g_subprocess_force_exit(proc_);
      g_subprocess_wait(proc_, nullptr, nullptr);
      g_object_unref(proc_);
    }
  }

  // The next line that starts with `prefix` (other lines are passed over);
  // nothing when the watcher ended or said nothing in time.
  std::optional<std::string> next(const std::string& prefix) {
    const auto deadline = Clock::now() + kWait;
    while (lines_ && Clock::now() < deadline) {
      struct Read {
        bool done = false;
        std::optional<std::string> line;
      };
      // Shared with the read, which may outlive a wait that gave up.
      auto read = std::make_shared<Read>();
      g_data_input_stream_read_line_async(
          lines_, G_PRIORITY_DEFAULT, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Read>> r(static_cast<std::shared_ptr<Read>*>(data));
            gchar* text = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
            if (text) (*r)->line = text;
            g_free(text);
            (*r)->done = true;
          },
          new std::shared_ptr<Read>(read));
      if (!iterate_until([&] { return read->done; })) return std::nullopt;
      if (!read->line) return std::nullopt;
      if (read->line->starts_with(prefix)) return read->line;
    }
    return std::nullopt;
  }

  void send(const std::string& command) {
    std::string line = command + "\n";
    GOutputStream* in = g_subprocess_get_stdin_pipe(proc_);
    EXPECT_TRUE(g_output_stream_write_all(in, line.data(), line.size(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(g_output_stream_flush(in, nullptr, nullptr));
  }

 private:
  GSubprocess* proc_ = nullptr;
  GDataInputStream* lines_ = nullptr;
};

// One more call to the watcher on the bus the tray used, answered after the
// answers sent before it; then whatever those answers queued has run.
void round_trip_to_the_watcher() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  bool done = false;
  g_dbus_connection_call(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer flag) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply) g_variant_unref(reply);
        *static_cast<bool*>(flag) = true;
      },
      &done);
  EXPECT_TRUE(iterate_until([&] { return done; }));
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  g_object_unref(bus);
}

TEST(TrayIcon, AnAnswerThatArrivesAfterTheTrayWentTouchesNothing) {
  testing::TempDir icons;
  Watcher watcher;
  ASSERT_TRUE(watcher.next("ready"));

  auto tray = TrayIcon::create(icons.path(), {}, [](const std::string&) {});
  ASSERT_TRUE(tray) << tray.error().text;
  // The tray asked whether a host is there; the watcher holds the answer.
  ASSERT_TRUE(watcher.next("held"));
  tray->reset();

  watcher.send("answer");
  ASSERT_EQ(watcher.next("answered "), "answered 1");
  round_trip_to_the_watcher();

  // The stand-in does answer: a tray made now hears that a host is there.
  auto again = TrayIcon::create(icons.path(), {}, [](const std::string&) {});
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(iterate_until([&] { return (*again)->host_present(); }));
}

}  // namespace
}  // namespace brisvane::desktop::tray

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
