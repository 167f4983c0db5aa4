// The two clipboard requests of the page (and of the tray): send what is on
// the clipboard now, and put the held clip on the clipboard.
#pragma once

#include <expected>
#include <string>

#include "app/app.hpp"
#include "app/page_channel.hpp"
#include "lib/json.hpp"

namespace brisvane::desktop {

// Takes the held clip and writes it to the clipboard. Nothing held: no
// effect. When the write fails, history gets "Clipboard from {} not copied:
// {}", the clip is held again (unless a newer one arrived meanwhile, which
// then wins) and announced with "held", and the error text is returned. The
// tray is refreshed whenever a clip was taken. Blocks: never on the UI thread.
std::expected<void, std::string> copy_held_clip(App& app);

// `send_clip`: {"peer": id or null}. With an id, that one device (online or
// not); without, every device online now. Answers how many took the clip.
CommandAnswer cmd_send_clip(App& app, const Json& args);

// `copy_held`: answers null, or the write's error text.
CommandAnswer cmd_copy_held(App& app, const Json& args);

}  // namespace brisvane::desktop
