// The environment this process sets for its own web view, and
// keeps from the programs it opens.
#pragma once

#include <gio/gio.h>

namespace brisvane::shell {

// Before the toolkit starts: the web view draws without OpenGL. A variable
// the user has set is left as it is.
void draw_without_gl();

// For opening a folder or a page with its default program: that program gets
// the environment as the user set it, without what draw_without_gl added.
// The caller unrefs it.
GAppLaunchContext* launch_context_for_others();

}  // namespace brisvane::shell
