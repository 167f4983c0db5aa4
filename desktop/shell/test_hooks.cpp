// The test-only page reporter and screenshot (see test_hooks.hpp).
#include "shell/test_hooks.hpp"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "lib/json.hpp"

namespace brisvane::shell {

namespace {

// Runs after the page loaded: reports the title and the bridge, a snapshot
// round trip, the error texts of two bad calls, every event, and the staged
// list whenever "staged" arrives. Then asks for the screenshot.
constexpr const char* kReporterScript = R"JS((function () {
  const report = (m) => window.webkit.messageHandlers.brisvaneTest.postMessage(JSON.stringify(m));
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const b = window.brisvane;
  const names = ['peers', 'relay', 'history', 'progress', 'held', 'staged', 'drag-enter', 'drag-leave', 'drag-drop'];
  if (b) {
    for (const n of names) b.listen(n, (payload) => report({ hook: 'event', name: n, payload: payload }));
    b.listen('staged', async () => {
      const s = await b.invoke('snapshot', {});
      report({ hook: 'staged', staged: s.staged });
    });
  }
  const errorOf = (p) => p.then(() => null, (e) => ({ isError: e instanceof Error, message: e.message }));
  (async () => {
    await frames();
    const page = { hook: 'page', title: document.title, bridge: typeof b,
                   invoke: b ? typeof b.invoke : 'undefined', listen: b ? typeof b.listen : 'undefined',
                   origin: location.origin, href: location.href };
    if (b) {
      try { page.snapshot = await b.invoke('snapshot'); } catch (e) { page.snapshotError = e.message; }
      page.notFound = await errorOf(b.invoke('no_such_command', {}));
      page.missingArg = await errorOf(b.invoke('set_analytics', { on: true }));
      page.wrongType = await errorOf(b.invoke('pick', { folder: 'yes' }));
    }
    report(page);
    await frames();
    window.webkit.messageHandlers.brisvaneTestShot.postMessage('');
    // The calls a test asked for (BRISVANE_TEST_CALLS), one after another.
    const calls = window.brisvaneTestCalls || [];
    for (let i = 0; b && i < calls.length; i++) {
      const c = calls[i];
      report({ hook: 'calling', index: i, cmd: c.cmd });
      try {
        report({ hook: 'call', index: i, cmd: c.cmd, value: await b.invoke(c.cmd, c.args || {}) });
      } catch (e) {
        report({ hook: 'call', index: i, cmd: c.cmd, error: e.message });
      }
    }
  })();
})();
)JS";

void print_line(const std::string& json_text) {
  // The "test-hook: " prefix lets a test pick these lines out of other standard output. The flush
  // after each line makes a line visible at once, even if the process ends soon after.
  std::string line = "test-hook: " + json_text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The reporter posts JSON.stringify output, so the value is already JSON text and is printed as
  // it is. A failed conversion prints "null".
  char* text = jsc_value_to_string(value);
  print_line(text ? text : "null");
  g_free(text);
}

void on_snapshot_done(GObject* source, GAsyncResult* res, gpointer) {
  // One line per screenshot: hook, the view's allocated size, then either "error" or "path" with
  // "written". The size is reported even on failure, so a test can tell a view with no size from a
  // snapshot error.
  OrderedJson line;
  line["hook"] = "screenshot";
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
  // Read again here; on_shot_request only starts a snapshot when this path is non-empty.
  const char* path = std::getenv("BRISVANE_TEST_SCREENSHOT");
  GtkAllocation size{};
  gtk_widget_get_allocation(GTK_WIDGET(source), &size);
  line["view_width"] = size.width;
  line["view_height"] = size.height;
  if (!surface) {
    line["error"] = error ? error->message : "no surface";
    if (error) g_error_free(error);
  } else {
    line["path"] = path;
    // "written" is true only when cairo reports success writing the PNG.
    line["written"] = cairo_surface_write_to_png(surface, path) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
  }
  print_line(dump_json(line));
}

void on_shot_request(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer view) {
  // The message from the page carries nothing. Without a non-empty screenshot path it is ignored,
  // and no screenshot line is printed.
  const char* path = std::getenv("BRISVANE_TEST_SCREENSHOT");
  if (!path || !*path) return;
  // Only the visible region is captured. The result arrives asynchronously in on_snapshot_done,
  // with the view as its source.
  webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, on_snapshot_done, nullptr);
}

// With BRISVANE_TEST_COPY_HELD=1: every held clip is taken with copy_held,
// as the banner's button does, and the answer reported.
constexpr const char* kCopyHeldScript = R"JS((function () {
  const report = (m) => window.webkit.messageHandlers.brisvaneTest.postMessage(JSON.stringify(m));
  const b = window.brisvane;
  if (!b) return;
  b.listen('held', async (from) => {
    try {
      report({ hook: 'copy_held', from: from, answer: await b.invoke('copy_held', {}) });
    } catch (e) {
      report({ hook: 'copy_held', from: from, error: e.message });
    }
  });
})();
)JS";

}  // namespace

bool test_hooks_enabled() {
  // Only the exact text "1" enables the hooks; "true" or "01" do not.
  const char* v = std::getenv("BRISVANE_TEST_HOOKS");
  return v && std::strcmp(v, "1") == 0;
}

std::optional<std::chrono::milliseconds> test_reload_window() {
  if (!test_hooks_enabled()) return std::nullopt;
  const char* v = std::getenv("BRISVANE_TEST_RELOAD_WINDOW_MS");
  // An unset or empty variable gives nothing before any parsing.
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  const unsigned long long ms = std::strtoull(v, &end, 10);
  // The whole text must be consumed as base-10 digits. For example, "250" gives 250 ms, while
  // "250ms" stops at "m" and gives nothing.
  if (*end != '\0') return std::nullopt;
  return std::chrono::milliseconds(ms);
}

void install_test_hooks(WebKitWebView* view, WebKitUserContentManager* content) {
  const char* allow[] = {"app://main/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(kReporterScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // BRISVANE_TEST_CALLS: a JSON list of {"cmd", "args"} the reporter invokes
  // after its own checks; or BRISVANE_TEST_CALLS_FILE, a file holding such a
  // list, read again for every new window. Parsed and written again, so only
  // JSON gets in.
  std::optional<std::string> calls_text;
  if (const char* calls = std::getenv("BRISVANE_TEST_CALLS")) calls_text = calls;
  // A readable calls file replaces the text from BRISVANE_TEST_CALLS. A file that cannot be read
  // leaves that text in place.
  if (const char* file = std::getenv("BRISVANE_TEST_CALLS_FILE")) {
    gchar* text = nullptr;
    if (g_file_get_contents(file, &text, nullptr, nullptr)) calls_text = text;
    g_free(text);
  }
  if (calls_text) {
    std::optional<Json> parsed = parse_json_strict(*calls_text);
    // Text that fails the strict parse, or is not an array, is dropped silently, and the reporter
    // then sees an empty list.
    if (parsed && parsed->is_array()) {
      // The parsed value is written out again compact, with indent -1, and that output is what
      // goes into the script.
      std::string define = "window.brisvaneTestCalls = " + parsed->dump(-1, ' ', true) + ";";
      // It is injected at document start, so window.brisvaneTestCalls exists before the reporter
      // runs at document end.
      WebKitUserScript* data = webkit_user_script_new(define.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(content, data);
      webkit_user_script_unref(data);
    }
  }
  // BRISVANE_TEST_PAGE_SCRIPT: a script the test runs in the program's own
  // page once it has loaded (it tries to lead the page elsewhere).
  if (const char* page_script = std::getenv("BRISVANE_TEST_PAGE_SCRIPT"); page_script && *page_script) {
    WebKitUserScript* tries = webkit_user_script_new(page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
    webkit_user_content_manager_add_script(content, tries);
    webkit_user_script_unref(tries);
  }
  // Like the hooks switch, only the exact text "1" installs the copier.
  if (const char* copy = std::getenv("BRISVANE_TEST_COPY_HELD"); copy && std::strcmp(copy, "1") == 0) {
    WebKitUserScript* copier = webkit_user_script_new(kCopyHeldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
    webkit_user_content_manager_add_script(content, copier);
    webkit_user_script_unref(copier);
  }
  // These names must match window.webkit.messageHandlers.brisvaneTest and brisvaneTestShot in the
  // scripts; registering them is what makes those objects exist in the page.
  webkit_user_content_manager_register_script_message_handler(content, "brisvaneTest");
  webkit_user_content_manager_register_script_message_handler(content, "brisvaneTestShot");
  // The "::name" detail connects each callback to its own handler only. The shot handler gets the
  // view as user data for the snapshot.
  g_signal_connect(content, "script-message-received::brisvaneTest", G_CALLBACK(on_report), nullptr);
  g_signal_connect(content, "script-message-received::brisvaneTestShot", G_CALLBACK(on_shot_request), view);
}

}  // namespace brisvane::shell
