// The desktop services behind the page's commands: the native file and
// folder pickers, showing an item in the file manager, and opening the
// privacy page shipped with the program.
#pragma once

#include <filesystem>
#include <vector>

#include "shell/gtk_shell.hpp"
#include "shell/main_thread.hpp"

namespace brisvane::shell {

// Never on the main thread: opens GTK's file chooser dialog there (modal,
// transient for the main window and centred on it, local files only) and
// waits until it is closed. One folder, or one or more files, in the
// dialog's order; empty when cancelled. The dialog opens on `start` (none:
// the toolkit's choice), titled for files or a folder, with "Select" as its
// accept button, at 800 x 560 or less so that it fits the work area of the
// main window's monitor.
std::vector<std::filesystem::path> pick_blocking(GtkShell& shell, MainThread& main, bool folder,
                                                 std::filesystem::path start);

// Where a picker opens: `wanted` when it is an existing folder, else the
// home folder.
std::filesystem::path picker_start_folder(const std::filesystem::path& wanted);

// Main thread, returns at once: asks org.freedesktop.FileManager1 to show the
// item (ShowFolders for a folder, ShowItems for a file), and when that fails
// or does not answer in time, opens the folder (a file's parent) with the
// default handler. The item itself is never opened.
void show_in_file_manager(const std::filesystem::path& item, bool is_folder);

// Main thread: writes the embedded privacy page to the user's cache folder
// and opens it in the default browser. Failures are logged and dropped.
void open_privacy_page();

// Main thread: whether showing an item can reach a file manager (one on the
// session bus, or a default program for folders), and whether a default
// program opens web pages.
bool file_manager_available();
bool browser_available();

}  // namespace brisvane::shell
