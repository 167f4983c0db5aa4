// The command `change`: one option at a time, saved at once where it is a
// setting, with the effects each option has beyond its stored value.
#include <cstdint>
#include <string>

#include "app/commands.hpp"
#include "app/fill.hpp"
#include "analytics/contract.hpp"
#include "lib/keys.hpp"
#include "lib/text.hpp"

namespace brisvane::desktop {

namespace {

// One code point from valid UTF-8 at `i`; advances `i`.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k]));
  };
  // Expects valid UTF-8, as clean_utf8 gives, and reads continuation bytes without checking them
  // or the length. E.g. "é" is C3 A9: C3 < E0, so cp = (0x03 << 6) | 0x29 = 0xE9, and i advances
  // by 2.
  std::uint32_t b0 = byte(i);
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  if (b0 < 0xE0) {
    std::uint32_t cp = ((b0 & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    i += 2;
    return cp;
  }
  if (b0 < 0xF0) {
    std::uint32_t cp = ((b0 & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    i += 3;
    return cp;
  }
  std::uint32_t cp = ((b0 & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) |
                     ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
  i += 4;
  return cp;
}

// C0 controls, DEL and the C1 range.
bool is_control(std::uint32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

CommandAnswer saved_or_error(const TextResult& saved) {
  if (!saved) return std::unexpected(saved.error());
  return OrderedJson(nullptr);
}

// announce_hello runs only after the name is saved. A name that is only controls or white space
// comes out empty and is refused.
CommandAnswer change_device_name(App& app, const std::string& typed) {
  std::string name = clean_device_name(typed);
  if (name.empty()) return std::unexpected(std::string(kEmptyNameText));
  TextResult saved = update_settings(*app.engine, [&](Settings& s) { s.device_name = name; });
  if (!saved) return std::unexpected(saved.error());
  announce_hello(*app.engine);
  return OrderedJson(nullptr);
}

// Compares the names one by one; any name not matched above falls through to use_remote.
CommandAnswer change_switch(App& app, const std::string& option, bool on) {
  Engine& engine = *app.engine;
  if (option == "auto_send_clipboard")
    return saved_or_error(
        update_settings(engine, [&](Settings& s) { s.auto_send_clipboard = on; }));
  if (option == "auto_receive_clipboard")
    return saved_or_error(
        update_settings(engine, [&](Settings& s) { s.auto_receive_clipboard = on; }));
  if (option == "sync_images")
    return saved_or_error(update_settings(engine, [&](Settings& s) { s.sync_images = on; }));
  if (option == "explorer_menu") {
    TextResult saved = update_settings(engine, [&](Settings& s) { s.explorer_menu = on; });
    if (!saved) return std::unexpected(saved.error());
    app.seams.update_file_manager_menu();
    return OrderedJson(nullptr);
  }
  // Autostart is not written through update_settings; the answer is whatever set_autostart
  // returns.
  if (option == "autostart") return saved_or_error(app.seams.set_autostart(on));
  // paused is not a saved setting: it lives only in app.paused, so it resets on restart. Only
  // pausing is counted in analytics.
  if (option == "paused") {
    app.paused.store(on);
    if (on) app.analytics->feature_used(usage::kFeatureClipboardPaused);
    app.seams.refresh_tray();
    return OrderedJson(nullptr);
  }
  // use_remote: the reader accepts no other name.
  if (on && !is_long_key(settings_snapshot(engine).sync_key))
    return std::unexpected(std::string(kRemoteNeedsLongKeyText));
  return saved_or_error(update_settings(engine, [&](Settings& s) { s.use_remote = on; }));
}

}  // namespace

// Valid exactly when clean_utf8 leaves every byte unchanged.
bool is_valid_utf8(std::string_view bytes) {
  return clean_utf8(bytes) == bytes;
}

// Only kept code points count toward the limit of 60. Trimming comes after the cut, so the result
// can be shorter. E.g. "\tPC\x01 one" loses the tab and U+0001 and gives "PC one".
std::string clean_device_name(std::string_view typed) {
  const std::string valid = clean_utf8(typed);
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < valid.size() && count < kDeviceNameMaxChars;) {
    const std::size_t start = i;
    // i has already moved past the control character, so skipping it costs nothing toward count.
    if (is_control(next_code_point(valid, i))) continue;
    kept.append(valid, start, i - start);
    ++count;
  }
  return std::string(trim_white_space(kept));
}

// option is {"name", "value"}. "device_name" takes text and every other name a bool, as
// check_arg's Change type accepted them.
CommandAnswer cmd_change(App& app, const Json& args) {
  const Json& option = args.at("option");
  const std::string name = option.at("name").get<std::string>();
  const Json& value = option.at("value");
  if (name == "device_name") return change_device_name(app, value.get<std::string>());
  return change_switch(app, name, value.get<bool>());
}

}  // namespace brisvane::desktop
