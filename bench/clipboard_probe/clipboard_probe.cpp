// The two ends of the clipboard latency benchmark, on one X display each.
//
//   clipboard_probe own     takes the clipboard with each line read from
//                           stdin as its text and prints "owned T" once the
//                           request to own it is on its way to the X server
//   clipboard_probe watch   prints "change T TEXT" for every new owner of the
//                           clipboard: T is when the X server told us, TEXT
//                           what the new owner then gave as text
//
// T is CLOCK_MONOTONIC in microseconds, the clock every process on the
// machine shares, so the benchmark can subtract the times of two probes.
// Reading TEXT happens after T was taken: it confirms which clip arrived and
// adds nothing to the time measured.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

GtkClipboard* clipboard() {
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// --- own ---------------------------------------------------------------------

std::string owned_text;

void give_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer) {
  gtk_selection_data_set_text(selection, owned_text.data(), static_cast<gint>(owned_text.size()));
}

void cleared(GtkClipboard*, gpointer) {}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (status != G_IO_STATUS_NORMAL || !line) return G_SOURCE_CONTINUE;
  owned_text.assign(line, length);
  g_free(line);
  while (!owned_text.empty() && (owned_text.back() == '\n' || owned_text.back() == '\r')) {
    owned_text.pop_back();
  }
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  gtk_target_list_unref(list);
  const gboolean taken = gtk_clipboard_set_with_data(clipboard(), targets, static_cast<guint>(n),
                                                     give_text, cleared, nullptr);
  gtk_target_table_free(targets, n);
  gdk_display_flush(gdk_display_get_default());
  const gint64 now = g_get_monotonic_time();
  if (taken) {
    std::printf("owned %lld\n", static_cast<long long>(now));
  } else {
    std::printf("refused\n");
  }
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

// --- watch -------------------------------------------------------------------

void text_received(GtkClipboard*, const gchar* text, gpointer data) {
  auto* at = static_cast<gint64*>(data);
  std::string shown = text ? text : "";
  for (char& c : shown) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::printf("change %lld %s\n", static_cast<long long>(*at), shown.c_str());
  std::fflush(stdout);
  delete at;
}

void owner_changed(GtkClipboard* board, GdkEvent*, gpointer) {
  auto* at = new gint64(g_get_monotonic_time());
  gtk_clipboard_request_text(board, text_received, at);
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv) || argc != 2) {
    std::fprintf(stderr, "usage: clipboard_probe own|watch (with DISPLAY set)\n");
    return 2;
  }
  if (std::strcmp(argv[1], "own") == 0) {
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  } else if (std::strcmp(argv[1], "watch") == 0) {
    g_signal_connect(clipboard(), "owner-change", G_CALLBACK(owner_changed), nullptr);
  } else {
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
