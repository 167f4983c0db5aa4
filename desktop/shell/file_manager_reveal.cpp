// Showing an item in the file manager over D-Bus, with the default handler
// of its folder as the fallback. URIs are made by GLib from the path, so no
// name is ever read as anything but a name.
#include <gio/gio.h>

#include <string>

#include "lib/threads.hpp"
#include "shell/drawing_env.hpp"
#include "shell/native_services.hpp"

namespace brisvane::shell {

namespace {

// Bounds each D-Bus call here, both the availability probes and the ShowItems/ShowFolders request.
constexpr int kFileManagerTimeoutMs = 5000;

// A RevealCall is heap-allocated and handed through the async chain. Every path deletes it exactly
// once: on an empty URI, in the fallback, or after a successful reply.
struct RevealCall {
  std::string item_uri;
  std::string folder_uri;  // opened when the file manager does not answer
  bool is_folder = false;
};

// Takes ownership of call. The folder opens with a launch context from which draw_without_gl's
// variable is removed.
void open_folder_fallback(RevealCall* call) {
  GError* error = nullptr;
  GAppLaunchContext* context = launch_context_for_others();
  const bool opened = g_app_info_launch_default_for_uri(call->folder_uri.c_str(), context, &error);
  g_object_unref(context);
  if (!opened) {
    log_line("could not open the folder: " + std::string(error ? error->message : "unknown error"));
    g_clear_error(&error);
  }
  delete call;
}

// Any failure of the file manager call, including the timeout, leads to the fallback; the error
// text is dropped.
void on_file_manager_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<RevealCall*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    delete call;
    return;
  }
  g_clear_error(&error);
  open_folder_fallback(call);
}

// Without a session bus the folder is opened directly.
void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<RevealCall*>(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    g_clear_error(&error);
    open_folder_fallback(call);
    return;
  }
  // The URI array is null-terminated for the ^as format; the trailing empty string fills the
  // method's second argument.
  const char* uris[] = {call->item_uri.c_str(), nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1",
                         call->is_folder ? "ShowFolders" : "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kFileManagerTimeoutMs, nullptr, on_file_manager_reply, call);
  g_object_unref(bus);
}

// Returns an empty string when GLib cannot build a URI, and the caller treats that as "nothing to
// show".
std::string uri_of(const std::filesystem::path& p) {
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

// Returns true early when a default handler for folders exists, since the fallback alone can
// serve. Otherwise it blocks on synchronous bus calls, each up to the timeout.
bool file_manager_available() {
  if (GAppInfo* folders = g_app_info_get_default_for_type("inode/directory", FALSE)) {
    g_object_unref(folders);
    return true;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  bool found = false;
  // Running now, or started by the bus on the first call.
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    const bool owner = std::string(method) == "NameHasOwner";
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        owner ? g_variant_new("(s)", "org.freedesktop.FileManager1") : nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
        kFileManagerTimeoutMs, nullptr, nullptr);
    if (!reply) continue;
    if (owner) {
      gboolean has = FALSE;
      g_variant_get(reply, "(b)", &has);
      found = has;
    } else {
      const gchar** names = nullptr;
      // ^a&s borrows the strings from the reply, so only the array is freed, before the reply is
      // unreffed.
      g_variant_get(reply, "(^a&s)", &names);
      for (const gchar** n = names; n && *n && !found; ++n) found = g_strcmp0(*n, "org.freedesktop.FileManager1") == 0;
      g_free(names);
    }
    g_variant_unref(reply);
    if (found) break;
  }
  g_object_unref(bus);
  return found;
}

void show_in_file_manager(const std::filesystem::path& item, bool is_folder) {
  // Relative paths are made absolute against the current directory, because g_filename_to_uri
  // accepts only absolute paths.
  std::filesystem::path absolute = item.is_absolute() ? item : std::filesystem::absolute(item);
  auto* call = new RevealCall{uri_of(absolute),
                              uri_of(is_folder ? absolute : absolute.parent_path()), is_folder};
  if (call->item_uri.empty() || call->folder_uri.empty()) {
    delete call;
    return;
  }
  // This returns at once; the outcome is seen only through the log.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, call);
}

}  // namespace brisvane::shell
