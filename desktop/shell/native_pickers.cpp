// The native pickers, run on the main loop while the calling thread waits
// for their answer.
#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "shell/native_services.hpp"

namespace brisvane::shell {

namespace {

// Room for a long list of names without covering a small screen.
constexpr int kPickerWidth = 800;
constexpr int kPickerHeight = 560;

struct PickWait {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::filesystem::path> paths;

  // The first answer counts; a later one changes nothing.
  void finish(std::vector<std::filesystem::path> got) {
    std::lock_guard lk(m);
    if (done) return;
    paths = std::move(got);
    done = true;
    cv.notify_all();
  }
};

struct PickCall {
  std::shared_ptr<PickWait> wait;
};

void on_response(GtkDialog* dialog, int response, gpointer data) {
  auto* call = static_cast<PickCall*>(data);
  std::vector<std::filesystem::path> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      // Items that are not local files have no path: left out.
      gchar* path = g_file_get_path(G_FILE(it->data));
      if (path) paths.emplace_back(path);
      g_free(path);
    }
    g_slist_free_full(files, g_object_unref);
  }
  call->wait->finish(std::move(paths));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog that goes without an answer still ends the wait, with nothing
// picked: the caller must never wait for ever.
void on_destroy(GtkWidget*, gpointer data) { static_cast<PickCall*>(data)->wait->finish({}); }

void free_call(gpointer data, GClosure*) { delete static_cast<PickCall*>(data); }

// The picker's size within the work area of the monitor the main window is
// on (without a main window, the primary one). The chooser sizes its dialog
// itself, up to its mapping, after its own settings: a size remembered from
// an earlier dialog, or one taken from the font, either of them possibly
// larger than the screen the window is on now. So this runs when the dialog
// is realized, before it is placed (centred on the main window for this
// size), and again once it is mapped, before it is first drawn.
void fit_to_screen(GtkWidget* widget, gpointer) {
  GtkWindow* dialog = GTK_WINDOW(widget);
  GtkWindow* parent = gtk_window_get_transient_for(dialog);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* shown = parent ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr)
    monitor = gdk_display_get_monitor_at_window(display, shown);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  int width = kPickerWidth;
  int height = kPickerHeight;
  if (monitor) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    width = std::min(width, area.width);
    height = std::min(height, area.height);
  }
  gtk_window_resize(dialog, width, height);
}

}  // namespace

std::filesystem::path picker_start_folder(const std::filesystem::path& wanted) {
  std::error_code ec;
  if (!wanted.empty() && wanted.is_absolute() && std::filesystem::is_directory(wanted, ec)) return wanted;
  return std::filesystem::path(g_get_home_dir());
}

std::vector<std::filesystem::path> pick_blocking(GtkShell& shell, MainThread& main, bool folder,
                                                 std::filesystem::path start) {
  auto wait = std::make_shared<PickWait>();
  main.post([&shell, wait, folder, start = std::move(start)] {
    GtkWidget* parent = shell.window();
    // A plain "Select": the same words fit picking files to send, a folder
    // to send and the folder received files go to.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        folder ? "Choose a folder" : "Choose files", parent ? GTK_WINDOW(parent) : nullptr,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // Without a folder the dialog opens on "Recent", which is empty on a
    // new system.
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), folder ? FALSE : TRUE);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    g_signal_connect(dialog, "realize", G_CALLBACK(fit_to_screen), nullptr);
    g_signal_connect(dialog, "map", G_CALLBACK(fit_to_screen), nullptr);
    auto* call = new PickCall{wait};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), call);
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy), call, free_call, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
  });
  std::unique_lock lk(wait->m);
  wait->cv.wait(lk, [&] { return wait->done; });
  return std::move(wait->paths);
}

}  // namespace brisvane::shell
