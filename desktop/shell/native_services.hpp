// The desktop services behind the page's commands: the native file and
// folder pickers, showing an item in the file manager, and opening the
// privacy page shipped with the program.
#pragma once

#include <filesystem>
#include <vector>

#include "shell/gtk_shell.hpp"
#include "shell/main_thread.hpp"

namespace brisvane::shell {

// Never on the main thread: opens a GtkFileChooserNative there (transient
// for the main window, local files only) and waits until it is closed. One
// folder, or one or more files, in the dialog's order; empty when cancelled.
std::vector<std::filesystem::path> pick_blocking(GtkShell& shell, MainThread& main, bool folder);

// Main thread, returns at once: asks org.freedesktop.FileManager1 to show the
// item (ShowFolders for a folder, ShowItems for a file), and when that fails
// or does not answer in time, opens the folder (a file's parent) with the
// default handler. The item itself is never opened.
void show_in_file_manager(const std::filesystem::path& item, bool is_folder);

// Main thread: writes the embedded privacy page to the user's cache folder
// and opens it in the default browser. Failures are logged and dropped.
void open_privacy_page();

}  // namespace brisvane::shell
