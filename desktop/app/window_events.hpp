// What happens when the main window is gone.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace brisvane::desktop {

inline constexpr std::chrono::seconds kTrimDelay{5};

// On the UI thread, after the window and its view are destroyed: wakes the
// usage-data sender, returns freed memory to the system `trim_delay` later,
// and ends the program when no tray host shows the icon (nothing could then
// bring the window back or quit the program), after saving the usage data
// as a quit does.
void on_window_destroyed(App* app, std::chrono::milliseconds trim_delay = kTrimDelay);

// The main window's page could not be shown: tells the person, with the
// reason. Any thread.
void on_window_failed(App& app, const std::string& reason);

// An event the shell made itself (file drops), on the UI thread: goes to the
// page; the paths of a drop become paths the page may send.
void on_shell_event(App& app, std::string_view name, const OrderedJson& payload);

}  // namespace brisvane::desktop
