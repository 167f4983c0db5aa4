// Test-only: when BRISVANE_TEST_HOOKS=1 is set (the desktop tests set it;
// a normal run never does), the page reports what it sees on standard
// output as lines "test-hook: {json}", through its own message handler and
// the real bridge, and a screenshot of the view is written to the path in
// BRISVANE_TEST_SCREENSHOT. Without the variable none of this is installed.
#pragma once

#include <chrono>
#include <optional>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace brisvane::shell {

bool test_hooks_enabled();

// BRISVANE_TEST_RELOAD_WINDOW_MS: the span within which a page whose
// process ended is loaded again at most a few times, so that a test of that
// limit does not depend on how fast the machine reloads. Nothing without
// the hooks or the variable.
std::optional<std::chrono::milliseconds> test_reload_window();

// Adds the reporting script and its handler to a new view.
void install_test_hooks(WebKitWebView* view, WebKitUserContentManager* content);

}  // namespace brisvane::shell
