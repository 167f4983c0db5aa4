// A window titled "Brisvane" whose web view loads a two-line page from
// memory, shown once the load has finished; no program behind it. What
// bench/time_to_window.py measures for it is what the toolkit and the web
// view cost on this machine before any window of this kind can show, drawn
// the way the program draws (without OpenGL compositing).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

void show_when_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show(GTK_WIDGET(window));
}

}  // namespace

int main(int argc, char** argv) {
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Brisvane");
  gtk_window_set_default_size(GTK_WINDOW(window), 940, 660);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(show_when_loaded), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html><body style=\"background:#f4f6fb;font-family:sans-serif\">"
                            "<h1>Devices</h1><p>No devices yet.</p></body></html>",
                            "about:blank");
  gtk_main();
  return 0;
}
