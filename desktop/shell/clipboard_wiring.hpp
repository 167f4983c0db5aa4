// Plugs the GTK clipboard into the program: the access on the main thread,
// and the clipboard service (echo guard, watcher, sends on request), made
// by setup once the App exists.
#pragma once

#include "app/seams.hpp"
#include "shell/main_thread.hpp"

namespace brisvane::shell {

// Fills the clipboard members of `seams`. Until setup has started the
// watcher, writes and sends answer that the clipboard is not available.
// `main_thread` must outlive the program.
void wire_clipboard(desktop::Seams& seams, MainThread& main_thread);

}  // namespace brisvane::shell
