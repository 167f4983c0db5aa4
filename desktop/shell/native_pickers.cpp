// The native pickers, run asynchronously on the main loop while the calling
// worker waits for their answer.
#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "shell/native_services.hpp"

namespace brisvane::shell {

namespace {

struct PickWait {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::filesystem::path> paths;

  void finish(std::vector<std::filesystem::path> got) {
    std::lock_guard lk(m);
    paths = std::move(got);
    done = true;
    cv.notify_all();
  }
};

struct PickCall {
  std::shared_ptr<PickWait> wait;
};

void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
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
  delete call;
  g_object_unref(dialog);
}

}  // namespace

std::vector<std::filesystem::path> pick_blocking(GtkShell& shell, MainThread& main, bool folder) {
  auto wait = std::make_shared<PickWait>();
  main.post([&shell, wait, folder] {
    GtkWidget* parent = shell.window();
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, parent ? GTK_WINDOW(parent) : nullptr,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), folder ? FALSE : TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new PickCall{wait});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  std::unique_lock lk(wait->m);
  wait->cv.wait(lk, [&] { return wait->done; });
  return std::move(wait->paths);
}

}  // namespace brisvane::shell
