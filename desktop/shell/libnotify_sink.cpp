// libnotify calls: capabilities and one notification.
#include "shell/libnotify_sink.hpp"

#include <libnotify/notify.h>

#include <cstring>

#include "lib/threads.hpp"

namespace brisvane::shell {

// notify_init runs once per sink, so the sink has to be built before body_takes_markup or show is
// used.
LibnotifySink::LibnotifySink() { notify_init("Brisvane"); }

bool LibnotifySink::body_takes_markup() {
  // The server is asked afresh on each call. The result is true if any capability string equals
  // "body-markup".
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) {
    if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  // The caller owns both the returned list and its strings, so each string goes to g_free along
  // with the list.
  g_list_free_full(caps, g_free);
  return markup;
}

void LibnotifySink::show(const std::string& title, const std::string& body) {
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  // When show fails without setting a GError, the log falls back to "unknown error". The
  // notification is unreferenced whether or not it was shown.
  if (!notify_notification_show(n, &error)) {
    log_line(std::string("notification not shown: ") + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
  }
  g_object_unref(n);
}

}  // namespace brisvane::shell
