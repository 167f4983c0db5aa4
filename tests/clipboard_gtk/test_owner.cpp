// A clipboard owner for the GTK clipboard tests: offers UTF8_STRING with the
// text given as the first argument, plus every further argument as a target
// of its own carrying the same bytes (a password manager adds such marker
// targets). Prints "ready" once it owns the clipboard; runs until killed or
// until another program takes the clipboard.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string text;

void get(GtkClipboard*, GtkSelectionData* selection, guint, gpointer) {
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(text.data()),
                         static_cast<gint>(text.size()));
}

void cleared(GtkClipboard*, gpointer) {
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv) || argc < 2) return 2;
  text = argv[1];
  std::vector<GtkTargetEntry> targets;
  targets.push_back({const_cast<gchar*>("UTF8_STRING"), 0, 0});
  for (int i = 2; i < argc; ++i) targets.push_back({argv[i], 0, 0});
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(clipboard, targets.data(), static_cast<guint>(targets.size()),
                                   get, cleared, nullptr)) {
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
