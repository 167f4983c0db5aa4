// The main window, its web view and the page's bridge.
#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "lib/threads.hpp"
#include "shell/app_scheme.hpp"
#include "shell/bridge_script.hpp"
#include "shell/test_hooks.hpp"

namespace brisvane::shell {

namespace {

constexpr int kWidth = 940;
constexpr int kHeight = 660;
constexpr int kMinWidth = 720;
constexpr int kMinHeight = 520;
constexpr const char* kStartPage = "app://main/index.html";

// Navigation stays on the program's own pages; no new windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && is_app_uri(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

GtkWidget* no_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page's background colour in each theme (tokens.css, --bv-color-bg).
constexpr const char* kPageLight = "#f4f6fb";
constexpr const char* kPageDark = "#0d1024";
// The window is shown when its page has loaded, or after this long at most.
// Not sooner: a web view that is mapped before its page has painted waits on
// this thread (up to half a second) for the first frame, and the page's files
// are served from this thread, so a page still loading would paint only when
// that wait gives up. At rest the page loads in about 1.2 s from start.
constexpr guint kShowAtLatestMs = 3000;

// The same test the web view makes when it tells the page whether the
// system prefers a dark scheme.
bool prefers_dark(GtkWidget* widget) {
  GtkSettings* settings = gtk_widget_get_settings(widget);
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  bool dark = prefer_dark || (theme && g_str_has_suffix(theme, "-dark"));
  g_free(theme);
  if (!dark) {
    const char* env = g_getenv("GTK_THEME");
    dark = env && g_str_has_suffix(env, ":dark");
  }
  return dark;
}

// The page's background colour in the theme the window is shown in.
const char* page_colour(GtkWidget* window) { return prefers_dark(window) ? kPageDark : kPageLight; }

// Until the page paints, the window and the view show the page's own
// background rather than the toolkit's grey or a white view.
void paint_page_background(GtkWidget* window, WebKitWebView* view) {
  const char* colour = page_colour(window);
  GdkRGBA rgba;
  gdk_rgba_parse(&rgba, colour);
  webkit_web_view_set_background_color(view, &rgba);
  const std::string css = std::string("window { background-color: ") + colour + "; }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The display server fills a newly mapped window with its own background
// until the program draws its first frame; without one that is black (or
// whatever was behind it). Given the page colour, even that moment looks
// like the page. Call once the window is realized.
void fill_before_first_draw(GtkWidget* window) {
  GdkWindow* native = gtk_widget_get_window(window);
  if (!native) return;
  GdkRGBA rgba;
  gdk_rgba_parse(&rgba, page_colour(window));
  // Deprecated for drawing, but it is the one call that sets the server-side
  // background of the native window, which is what shows before a draw.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(native, &rgba);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// Maps the window once its page has loaded (so the first frame a user sees
// is the page, not an empty window), or after kShowAtLatestMs when loading
// takes longer.
// Mapped and put on top of the program's other (hidden) windows, where it
// would have been had it been shown when it was made.
void show_on_top(GtkWidget* window) {
  if (gtk_widget_get_visible(window)) return;
  gtk_widget_show(window);
  if (GdkWindow* native = gtk_widget_get_window(window)) gdk_window_raise(native);
}

void show_on_first_load(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  show_on_top(GTK_WIDGET(window));
  // Later loads (a reload after a crash) leave the window as the user has it.
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(show_on_first_load), window);
}

void show_when_loaded(GtkWidget* window, WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(show_on_first_load), window);
  auto* ref = new GWeakRef;
  g_weak_ref_init(ref, window);
  g_timeout_add(kShowAtLatestMs, +[](gpointer data) -> gboolean {
    auto* weak = static_cast<GWeakRef*>(data);
    if (gpointer w = g_weak_ref_get(weak)) {
      show_on_top(GTK_WIDGET(w));
      g_object_unref(w);
    }
    g_weak_ref_clear(weak);
    delete weak;
    return G_SOURCE_REMOVE;
  }, ref);
}

std::string js_value_text(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return {};
  char* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

GtkShell::GtkShell(GtkApplication* app, MainThread& main_thread)
    : app_(app), main_(main_thread), reloads_(test_reload_window().value_or(ReloadBudget::kWindow)) {}

WebKitWebContext* GtkShell::context() {
  if (!context_) {
    // Ephemeral: nothing of the page (cache, storage) is written to disk.
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_app_scheme(context_);
  }
  return context_;
}

void GtkShell::open_window() {
  if (window_) {
    // A window left without its page (its process ended too often, or before
    // the page loaded) tries once more when the user asks for it.
    if (page_gone_ && view_) {
      page_gone_ = false;
      page_loaded_ = false;
      webkit_web_view_load_uri(view_, kStartPage);
    }
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
    return;
  }
  create_window();
}

void GtkShell::create_window() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"app://main/*", nullptr};
  WebKitUserScript* shim = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_script_unref(shim);
  webkit_user_content_manager_register_script_message_handler(content, kBridgeHandlerName);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (test_hooks_enabled()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(), "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  view_ = WEBKIT_WEB_VIEW(view);

  g_signal_connect(content, "script-message-received::brisvane",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
                     auto* self = static_cast<GtkShell*>(self_ptr);
                     // Only the program's own page may call commands.
                     if (!self->showing_own_page()) return;
                     std::string text = js_value_text(result);
                     if (self->hooks_.page_message) self->hooks_.page_message(text, self->page_load_);
                   }),
                   this);
  if (test_hooks_enabled()) install_test_hooks(view_, content);
  g_object_unref(content);  // the view keeps it

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(no_context_menu), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(no_new_view), nullptr);
  connect_drops(view);
  connect_page_life(view);

  window_ = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window_), "Brisvane");
  gtk_window_set_role(GTK_WINDOW(window_), "main");
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), view);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self_ptr) {
                     auto* self = static_cast<GtkShell*>(self_ptr);
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                     self->drag_inside_ = false;
                     self->drop_pending_ = false;
                     if (self->hooks_.window_destroyed) self->hooks_.window_destroyed();
                   }),
                   this);
  paint_page_background(window_, view_);
  gtk_widget_show(view);
  // The window exists on the display from now on (as other programs see
  // it); only its mapping waits for the page.
  gtk_widget_realize(window_);
  fill_before_first_draw(window_);
  show_when_loaded(window_, view_);
  webkit_web_view_load_uri(view_, kStartPage);
}

bool GtkShell::showing_own_page() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && is_app_uri(uri);
}

void GtkShell::deliver_to_page(const std::string& message, desktop::PageLoad page) {
  // An answer goes only to the load that made its call; answers and events
  // go to the program's own page only, as calls come from it only.
  if (page != desktop::kAnyPageLoad && (!view_ || page != page_load_)) {
    log_line("an answer for a page that is no longer shown was dropped");
    return;
  }
  if (!showing_own_page()) return;
  // The message travels as an argument, never as script text.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "m", g_variant_new_string(message.c_str()));
  webkit_web_view_call_async_javascript_function(view_, "if (window.__brisvaneDeliver) window.__brisvaneDeliver(m);",
                                                 -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

// Counts the page's loads, and brings the page back when the process that
// runs it ends; a page that cannot be shown is reported.
void GtkShell::connect_page_life(GtkWidget* view) {
  page_loaded_ = false;  // a new view: its page has not loaded yet
  page_gone_ = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
                     auto* self = static_cast<GtkShell*>(self_ptr);
                     if (event == WEBKIT_LOAD_COMMITTED) ++self->page_load_;
                     if (event == WEBKIT_LOAD_FINISHED) self->page_loaded_ = true;
                   }),
                   this);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self_ptr) -> gboolean {
                     auto* self = static_cast<GtkShell*>(self_ptr);
                     // A load replaced by another one, or refused on purpose
                     // (a navigation away), is no failure of the window.
                     if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                         g_error_matches(error, WEBKIT_POLICY_ERROR,
                                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
                       return FALSE;
                     if (!uri || !is_app_uri(uri)) return FALSE;
                     if (self->hooks_.window_failed)
                       self->hooks_.window_failed(error && error->message ? error->message : "The page did not load.");
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* web_view, WebKitWebProcessTerminationReason reason, gpointer self_ptr) {
                     auto* self = static_cast<GtkShell*>(self_ptr);
                     if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                     const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                           ? "The process that shows the page ran out of memory."
                                           : "The process that shows the page stopped unexpectedly.";
                     const bool loaded = self->page_loaded_;
                     const bool restart = loaded && self->reloads_.take(ReloadBudget::Clock::now());
                     std::string text = why;
                     if (restart)
                       text += " The page was loaded again.";
                     else if (loaded)
                       text += " It stopped too often, so the page was not loaded again. Open Brisvane again "
                               "to try once more.";
                     if (self->hooks_.window_failed) self->hooks_.window_failed(text);
                     self->page_loaded_ = false;
                     if (!restart) {
                       self->page_gone_ = true;
                       return;
                     }
                     webkit_web_view_load_uri(web_view, kStartPage);
                   }),
                   this);
}

void GtkShell::quit(int code) {
  exit_code_ = code;
  g_application_quit(G_APPLICATION(app_));
}

// File drops are taken here, before WebKit sees them: the page gets
// "drag-enter", "drag-leave" and "drag-drop" {"paths": [...]}, and the view
// never navigates to a dropped file.
void GtkShell::connect_drops(GtkWidget* view) {
  static GtkTargetEntry uri_list{const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(view, static_cast<GtkDestDefaults>(0), &uri_list, 1, GDK_ACTION_COPY);

  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag, int, int, guint time, gpointer self_ptr) -> gboolean {
                     auto* self = static_cast<GtkShell*>(self_ptr);
                     gdk_drag_status(drag, GDK_ACTION_COPY, time);
                     if (!self->drag_inside_) {
                       self->drag_inside_ = true;
                       if (self->hooks_.emit) self->hooks_.emit("drag-enter", OrderedJson(nullptr));
                     }
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext*, guint, gpointer self_ptr) {
                     auto* self = static_cast<GtkShell*>(self_ptr);
                     g_signal_stop_emission_by_name(widget, "drag-leave");
                     if (self->drag_inside_) {
                       self->drag_inside_ = false;
                       if (self->hooks_.emit) self->hooks_.emit("drag-leave", OrderedJson(nullptr));
                     }
                   }),
                   this);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* drag, int, int, guint time, gpointer self_ptr) -> gboolean {
                     auto* self = static_cast<GtkShell*>(self_ptr);
                     self->drop_pending_ = true;
                     gtk_drag_get_data(widget, drag, gdk_atom_intern_static_string("text/uri-list"), time);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* drag, int, int, GtkSelectionData* data, guint,
                                  guint time, gpointer self_ptr) {
                     auto* self = static_cast<GtkShell*>(self_ptr);
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                     if (!self->drop_pending_) {
                       gtk_drag_finish(drag, FALSE, FALSE, time);
                       return;
                     }
                     self->drop_pending_ = false;
                     OrderedJson paths = OrderedJson::array();
                     if (gchar** uris = gtk_selection_data_get_uris(data)) {
                       for (gchar** u = uris; *u; ++u) {
                         gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
                         // A path that is not valid UTF-8 cannot reach the page
                         // as text without becoming another path.
                         if (path && g_utf8_validate(path, -1, nullptr)) paths.push_back(std::string(path));
                         g_free(path);
                       }
                       g_strfreev(uris);
                     }
                     gtk_drag_finish(drag, TRUE, FALSE, time);
                     OrderedJson payload;
                     payload["paths"] = std::move(paths);
                     if (self->hooks_.emit) self->hooks_.emit("drag-drop", payload);
                   }),
                   this);
}

}  // namespace brisvane::shell
