// The engine's side of the clipboard hooks, on an engine that is built from a
// temporary data folder and never started (no sockets).
#include "engine_hooks.hpp"

#include <gtest/gtest.h>

#include "engine/api.hpp"
#include "support/temp_dir.hpp"

namespace brisvane {
namespace {

// The hooks read and write the engine's settings and history directly, with no network started.
TEST(EngineClipboardHooks, ReachTheEngineSettingsSendAndHistory) {
  testing::TempDir dir;
  auto engine = engine_new(dir.path(), [](EngineEvent) {});
  ASSERT_TRUE(update_settings(*engine, [](Settings& s) {
    s.auto_send_clipboard = false;
    s.auto_receive_clipboard = true;
    s.sync_images = false;
    s.peers.push_back(Peer{"laptop-id", "Laptop", "linux", "", 0});
  }));
  ClipboardHooks hooks = engine_clipboard_hooks(engine);

  const ClipboardSettings settings = hooks.settings();
  EXPECT_FALSE(settings.auto_send);
  EXPECT_TRUE(settings.auto_receive);
  EXPECT_FALSE(settings.sync_images);
  EXPECT_FALSE(hooks.has_sync_key());
  // No peer is online, because the engine never started.
  EXPECT_TRUE(hooks.online_peer_ids().empty());
  EXPECT_EQ(hooks.peer_name("laptop-id"), "Laptop");
  // An unknown id gives no name instead of an empty one.
  EXPECT_EQ(hooks.peer_name("other-id"), std::nullopt);

  const Bytes data{'h', 'i'};
  // With no sync key set, send fails with kNoSyncKey.
  EXPECT_EQ(hooks.send("text/plain", data, {"some-id"}), std::unexpected(std::string(kNoSyncKey)));

  hooks.history_add("sent", "Clipboard sent to 2 devices");
  auto history = history_snapshot(*engine);
  // The newest entry is at the front, so the one just added comes first.
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().kind, "sent");
  EXPECT_EQ(history.front().text, "Clipboard sent to 2 devices");
}

}  // namespace
}  // namespace brisvane
