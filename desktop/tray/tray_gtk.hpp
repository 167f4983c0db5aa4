// The tray icon on an AppIndicator (StatusNotifierItem) with a GtkMenu made
// from the menu model. UI thread only, except host_present.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/io_error.hpp"
#include "tray/menu_model.hpp"

namespace brisvane::desktop::tray {

class TrayIcon {
 public:
  using ClickFn = std::function<void(const std::string& id)>;

  // Writes the icon into `icon_dir` and shows the indicator with `menu`.
  static Result<std::unique_ptr<TrayIcon>> create(const std::filesystem::path& icon_dir,
                                                  const std::vector<MenuEntry>& menu, ClickFn on_click);
  ~TrayIcon();

  // Replaces the whole menu.
  void set_menu(const std::vector<MenuEntry>& menu);

  // True while a StatusNotifier host shows the icon; any thread.
  bool host_present() const;

  // Whether the desktop asks for the dark ink mark (a light colour scheme).
  static bool desktop_prefers_dark_ink();

  struct Impl;

 private:
  TrayIcon() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisvane::desktop::tray
