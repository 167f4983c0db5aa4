#include "shell/drawing_env.hpp"

#include <glib.h>

namespace brisvane::shell {

namespace {

// The page is a light, mostly still layout that the web view draws fine
// without the GPU. Compositing through OpenGL costs a GL display in this
// process and the page's process before the first frame (about a third of a
// second to window shown on a software renderer) and GL memory for as long as
// the window lives. A browser opened from here shows pages that need it.
constexpr const char* kNoCompositing = "WEBKIT_DISABLE_COMPOSITING_MODE";
bool set_here = false;

}  // namespace

void draw_without_gl() {
  if (g_getenv(kNoCompositing)) return;
  g_setenv(kNoCompositing, "1", TRUE);
  set_here = true;
}

GAppLaunchContext* launch_context_for_others() {
  GAppLaunchContext* context = g_app_launch_context_new();
  if (set_here) g_app_launch_context_unsetenv(context, kNoCompositing);
  return context;
}

}  // namespace brisvane::shell
