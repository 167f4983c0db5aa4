// The tray icon's question to the StatusNotifier watcher, against a stand-in
// watcher (tests/desktop/sni_host.py) on the test's own session bus, under
// Xvfb, and its menu once the tray is gone. Freed memory touched by a late
// answer or a late click shows under the address sanitizer.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The item with this id in a menu GTK still has: each menu sits in a popup
// window of its own, whoever holds the menu.
GtkWidget* find_in_menu(GtkWidget* menu, std::string_view id) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) {
    auto* item = GTK_WIDGET(c->data);
    const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "brisvane-id"));
    if (item_id && item_id == id) found = item;
    else if (GtkWidget* sub = GTK_IS_MENU_ITEM(item) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) : nullptr)
      found = find_in_menu(sub, id);
  }
  g_list_free(children);
  return found;
}

GtkWidget* find_menu_item(std::string_view id) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w && !found; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child && GTK_IS_MENU(child)) found = find_in_menu(child, id);
  }
  g_list_free(windows);
  return found;
}

TEST(TrayIcon, ItsMenuClickedAfterTheTrayWentReachesNothing) {
  testing::TempDir icons;
  const std::vector<MenuEntry> menu = {
      {.kind = EntryKind::item, .id = "open", .label = "Open Brisvane"},
      {.kind = EntryKind::submenu, .label = "Laptop", .children = {{.kind = EntryKind::item, .id = "files:X", .label = "Send files"}}},
  };
  std::vector<std::string> clicks;
  auto tray = TrayIcon::create(icons.path(), menu, [&clicks](const std::string& id) { clicks.push_back(id); });
  ASSERT_TRUE(tray) << tray.error().text;
  // Held as the indicator's exported menu may hold them past the tray.
  std::vector<GtkWidget*> items;
  for (const char* id : {"open", "files:X"}) {
    GtkWidget* item = find_menu_item(id);
    ASSERT_NE(item, nullptr) << id;
    items.push_back(GTK_WIDGET(g_object_ref(item)));
  }
  for (GtkWidget* item : items) gtk_menu_item_activate(GTK_MENU_ITEM(item));
  EXPECT_EQ(clicks, (std::vector<std::string>{"open", "files:X"}));

  tray->reset();
  for (GtkWidget* item : items) gtk_menu_item_activate(GTK_MENU_ITEM(item));
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(clicks, (std::vector<std::string>{"open", "files:X"}));
  for (GtkWidget* item : items) g_object_unref(item);
}

}  // namespace
}  // namespace brisvane::desktop::tray

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
