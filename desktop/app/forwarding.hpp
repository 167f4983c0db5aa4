// The engine's one callback into the desktop: each engine event becomes page
// events, desktop actions (clipboard, tray, file-manager menu, notification)
// and usage statistics.
//
// Runs on the thread that produced the event, possibly on several at once,
// and is re-entered on the same thread (adding a history entry reports it
// before returning), so it never holds a lock across an engine call. For a
// received clip the engine thread waits here until the clip is written or
// held: only then does the sender learn that it arrived.
#pragma once

#include <string>
#include <vector>

#include "app/app.hpp"
#include "engine/api.hpp"
#include "lib/json.hpp"

namespace brisvane::desktop {

// Events reaching the cell before setup has filled it are dropped.
void on_engine_event(const AppCell& cell, EngineEvent event);

// The peer list as the page reads it (snapshot and the "peers" event).
OrderedJson peer_list_json(const std::vector<PeerView>& peers);

// Puts a received clip aside: history "is waiting", App.held (replacing an
// older one), the "held" event, a tray refresh. In this order.
void hold_clip(App& app, std::string from, std::string mime, Bytes data);

// The last component of a path as text (invalid bytes become U+FFFD), empty
// when the path has none.
std::string path_last_component_text(const std::string& path);

}  // namespace brisvane::desktop
