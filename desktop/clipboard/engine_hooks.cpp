// Binds the clipboard to the engine.
#include "engine_hooks.hpp"

#include "engine/api.hpp"

namespace brisvane {

// Each hook captures its own copy of the shared_ptr, so the engine lives at least as long as any
// of these hooks is still held.
ClipboardHooks engine_clipboard_hooks(std::shared_ptr<Engine> engine) {
  ClipboardHooks hooks;
  hooks.settings = [engine] {
    Settings s = settings_snapshot(*engine);
    // Only three fields of the snapshot reach the clipboard, in the order auto-send, auto-receive,
    // images.
    return ClipboardSettings{s.auto_send_clipboard, s.auto_receive_clipboard, s.sync_images};
  };
  hooks.has_sync_key = [engine] { return has_sync_key(*engine); };
  hooks.online_peer_ids = [engine] { return online_peer_ids(*engine); };
  hooks.peer_name = [engine](const std::string& id) -> std::optional<std::string> {
    // An id that find_peer does not resolve yields nullopt, not an empty name.
    if (auto peer = find_peer(*engine, id)) return peer->name;
    return std::nullopt;
  };
  hooks.send = [engine](std::string_view mime, ByteSpan data, const std::vector<std::string>& ids) {
    return send_clipboard(*engine, mime, data, ids);
  };
  hooks.history_add = [engine](std::string_view kind, std::string_view text) {
    history_add(*engine, kind, text);
  };
  return hooks;
}

}  // namespace brisvane
