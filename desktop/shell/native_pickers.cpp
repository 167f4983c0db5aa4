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

std::filesystem::path picker_start_folder(const std::filesystem::path& download_folder) {
  std::error_code ec;
  if (!download_folder.empty() && download_folder.is_absolute() &&
      std::filesystem::is_directory(download_folder, ec)) {
    return download_folder;
  }
  return std::filesystem::path(g_get_home_dir());
}

std::vector<std::filesystem::path> pick_blocking(GtkShell& shell, MainThread& main, bool folder,
                                                 std::filesystem::path start) {
  auto wait = std::make_shared<PickWait>();
  main.post([&shell, wait, folder, start = std::move(start)] {
    GtkWidget* parent = shell.window();
    // A plain "Select": the same words fit picking files to send, a folder
    // to send and the folder received files go to.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        folder ? "Choose a folder" : "Choose files", parent ? GTK_WINDOW(parent) : nullptr,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Select",
        "_Cancel");
    // Without a folder the dialog opens on "Recent", which is empty on a
    // new system.
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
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
