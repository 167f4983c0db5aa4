// Notifications through libnotify (org.freedesktop.Notifications). Its calls
// are synchronous D-Bus calls: only the notifier thread makes them.
#pragma once

#include "app/shell.hpp"

namespace brisvane::shell {

class LibnotifySink final : public desktop::NotificationSink {
 public:
  LibnotifySink();
  bool body_takes_markup() override;
  void show(const std::string& title, const std::string& body) override;
};

}  // namespace brisvane::shell
