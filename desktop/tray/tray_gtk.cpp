// AppIndicator and GTK widgets for the tray; the menu's content comes from
// the model only.
#include "tray/tray_gtk.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdint>
#include <memory>

#include "tray/icon.hpp"

namespace brisvane::desktop::tray {

namespace {

// What a click on a menu item reaches. Each item holds it, not the tray: the
// indicator holds the menu, exports it over D-Bus and may keep it after the
// tray is gone; a click that comes then finds the tray gone and does nothing.
struct ClickTarget {
  TrayIcon::ClickFn on_click;
  bool tray_gone = false;
};

}  // namespace

struct TrayIcon::Impl {
  AppIndicator* indicator = nullptr;
  std::shared_ptr<ClickTarget> clicks = std::make_shared<ClickTarget>();
  std::atomic<bool> host_present{false};
  // The watcher's host signals and its name, followed for the program's
  // life: a panel may start after the program, or go away.
  GDBusConnection* bus = nullptr;
  guint host_signals = 0;
  guint watcher_name = 0;
  // Only the answer to the latest question counts (UI thread).
  std::uint64_t questions = 0;
  // Cancelled when the tray goes: an answer on its way then finds it so and
  // leaves the tray alone.
  GCancellable* going = g_cancellable_new();
};

namespace {

void on_activate(GtkMenuItem* item, gpointer data) {
  const ClickTarget& target = **static_cast<std::shared_ptr<ClickTarget>*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "brisvane-id"));
  if (id && !target.tray_gone && target.on_click) target.on_click(id);
}

void drop_click_target(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<ClickTarget>*>(data); }

void fill_menu(GtkWidget* menu, const std::vector<MenuEntry>& entries, const std::shared_ptr<ClickTarget>& clicks) {
  for (const MenuEntry& e : entries) {
    GtkWidget* w = nullptr;
    switch (e.kind) {
      case EntryKind::separator: w = gtk_separator_menu_item_new(); break;
      case EntryKind::check:
        w = gtk_check_menu_item_new_with_label(e.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.checked);
        break;
      case EntryKind::item:
      case EntryKind::submenu: w = gtk_menu_item_new_with_label(e.label.c_str()); break;
    }
    if (e.kind == EntryKind::submenu) {
      GtkWidget* sub = gtk_menu_new();
      fill_menu(sub, e.children, clicks);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
    } else if (!e.id.empty()) {
      g_object_set_data_full(G_OBJECT(w), "brisvane-id", g_strdup(e.id.c_str()), g_free);
      // Connected after the check mark was set, so only clicks arrive here.
      g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), new std::shared_ptr<ClickTarget>(clicks),
                            drop_click_target, GConnectFlags(0));
    }
    gtk_widget_set_sensitive(w, e.enabled);
    gtk_widget_show(w);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// A question holds its own reference to the tray's cancellable, which
// outlives the tray: the answer looks at it before it touches the tray.
struct HostQuestion {
  TrayIcon::Impl* impl;
  std::uint64_t number;
  GCancellable* going;

  HostQuestion(TrayIcon::Impl* i, std::uint64_t n, GCancellable* g)
      : impl(i), number(n), going(G_CANCELLABLE(g_object_ref(g))) {}
  ~HostQuestion() { g_object_unref(going); }
  HostQuestion(const HostQuestion&) = delete;
  HostQuestion& operator=(const HostQuestion&) = delete;
};

void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<HostQuestion> question(static_cast<HostQuestion*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (g_cancellable_is_cancelled(question->going) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    // The tray is gone.
    g_clear_error(&error);
    if (reply) g_variant_unref(reply);
    return;
  }
  auto* impl = question->impl;
  if (question->number != impl->questions) {
    // A later question was asked since; its answer decides.
    g_clear_error(&error);
    if (reply) g_variant_unref(reply);
    return;
  }
  if (!reply) {
    g_clear_error(&error);
    impl->host_present = false;
    return;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  impl->host_present = g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
  g_variant_unref(inner);
  g_variant_unref(reply);
}

// Asks the watcher whether a host shows items; no watcher reads as no. The
// answer comes later: a blocking call here would stall the UI thread while
// the host itself may be waiting on this program's menu.
void ask_watcher_for_host(TrayIcon::Impl* impl) {
  ++impl->questions;
  if (!impl->bus) {
    impl->host_present = false;
    return;
  }
  g_dbus_connection_call(impl->bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, impl->going, on_host_answer,
                         new HostQuestion(impl, impl->questions, impl->going));
}

// A host registered or left: ask again, since another host may remain.
void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                       gpointer data) {
  if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0 ||
      g_strcmp0(signal, "StatusNotifierHostUnregistered") == 0)
    ask_watcher_for_host(static_cast<TrayIcon::Impl*>(data));
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  ask_watcher_for_host(static_cast<TrayIcon::Impl*>(data));
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  ++impl->questions;  // an answer still on its way is about the old watcher
  impl->host_present = false;
}

void follow_watcher(TrayIcon::Impl* impl) {
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!impl->bus) return;
  impl->host_signals = g_dbus_connection_signal_subscribe(impl->bus, kWatcherName, kWatcherName, nullptr, kWatcherPath,
                                                          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, impl,
                                                          nullptr);
  impl->watcher_name = g_bus_watch_name_on_connection(impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                      on_watcher_appeared, on_watcher_vanished, impl, nullptr);
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  if (connected)
    ask_watcher_for_host(impl);
  else
    impl->host_present = false;
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const std::filesystem::path& icon_dir,
                                                   const std::vector<MenuEntry>& menu, ClickFn on_click) {
  if (Status s = write_icon(icon_dir, desktop_prefers_dark_ink()); !s) return std::unexpected(s.error());
  std::unique_ptr<TrayIcon> icon(new TrayIcon());
  icon->impl_ = std::make_unique<Impl>();
  Impl* impl = icon->impl_.get();
  impl->clicks->on_click = std::move(on_click);
  impl->indicator = app_indicator_new_with_path("main", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                icon_dir.c_str());
  if (!impl->indicator) return fail(IoKind::Other, "The tray icon could not be created.");
  app_indicator_set_title(impl->indicator, "Brisvane");
  g_signal_connect(impl->indicator, "connection-changed", G_CALLBACK(on_connection_changed), impl);
  icon->set_menu(menu);
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The name watch asks the watcher as soon as it is known to be there.
  follow_watcher(impl);
  if (!impl->bus) impl->host_present = false;
  return icon;
}

TrayIcon::~TrayIcon() {
  if (!impl_) return;
  impl_->clicks->tray_gone = true;
  g_cancellable_cancel(impl_->going);
  g_object_unref(impl_->going);
  if (impl_->watcher_name) g_bus_unwatch_name(impl_->watcher_name);
  if (impl_->bus && impl_->host_signals) g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->host_signals);
  if (impl_->bus) g_object_unref(impl_->bus);
  if (impl_->indicator) {
    // The indicator may outlive this reference (its own D-Bus calls hold
    // it) and report a connection change after the tray is gone.
    g_signal_handlers_disconnect_by_data(impl_->indicator, impl_.get());
    g_object_unref(impl_->indicator);
  }
}

void TrayIcon::set_menu(const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  fill_menu(menu, entries, impl_->clicks);
  gtk_widget_show(menu);
  // The indicator keeps a reference to its menu and drops the old one.
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
}

bool TrayIcon::host_present() const { return impl_->host_present.load(); }

bool TrayIcon::desktop_prefers_dark_ink() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return false;
  bool light = false;
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    gchar* scheme = g_settings_get_string(settings, "color-scheme");
    light = g_strcmp0(scheme, "prefer-light") == 0;
    g_free(scheme);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return light;
}

}  // namespace brisvane::desktop::tray
