// The engine's side of the clipboard hooks, from its public operations.
#pragma once

#include <memory>

#include "clipboard_service.hpp"

namespace brisvane {

struct Engine;

// settings, has_sync_key, online_peer_ids, peer_name (find_peer), send
// (send_clipboard) and history_add on `engine`; the desktop's hooks are left
// unset.
ClipboardHooks engine_clipboard_hooks(std::shared_ptr<Engine> engine);

}  // namespace brisvane
