// Device selection, name cleaning and the signature of the file-manager menu.
#include "filemanager/menu_devices.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "lib/hex.hpp"
#include "lib/text.hpp"

namespace brisvane::desktop::filemanager {

// Pointers are sorted so the devices are not copied; stable_sort keeps devices with equal ids in
// their given order.
std::string menu_signature(bool menu_enabled, const std::vector<PeerView>& devices) {
  std::vector<const PeerView*> sorted;
  for (const PeerView& d : devices) sorted.push_back(&d);
  std::stable_sort(sorted.begin(), sorted.end(), [](const PeerView* a, const PeerView* b) { return a->id < b->id; });
  // Each text with its length in front: no name can pass for a separator,
  // so two different lists never give the same signature.
  std::string out = menu_enabled ? "true|" : "false|";
  for (const PeerView* d : sorted) {
    // Example: id "ab" with name "x|y" adds "2:ab3:x|y". The prefix is "false|" when the menu is
    // off, so turning the switch changes the signature as well.
    for (const std::string* text : {&d->id, &d->name}) out += std::to_string(text->size()) + ":" + *text;
  }
  return out;
}

namespace {

// Dropped: C0 controls, DEL and C1 controls, U+200B to U+200F, U+202A to U+202E, U+2060 to U+206F
// and U+FEFF.
bool dropped(std::uint32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

// Splits valid UTF-8 into code points with their byte spans.
struct CodePoint {
  std::uint32_t value;
  std::string_view bytes;
};

std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte alone, as the input is already valid UTF-8; the min
    // keeps a cut-off sequence at the end from reading past the string.
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    len = std::min(len, s.size() - i);
    // Example: "é" is C3 A9, so len is 2 and v starts at 0x03; the loop gives (0x03 << 6) | 0x29 =
    // 0xE9.
    std::uint32_t v = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({v, s.substr(i, len)});
    i += len;
  }
  return out;
}

}  // namespace

std::string cleaned_device_name(std::string_view name) {
  std::string valid = clean_utf8(name);
  std::string kept;
  std::size_t count = 0;
  for (const CodePoint& cp : code_points(valid)) {
    if (dropped(cp.value)) continue;
    // The cap counts kept characters only and is checked before the next kept one is added.
    // Trimming comes after the cut, so the result can be shorter than 60.
    if (count == 60) break;
    kept += cp.bytes;
    ++count;
  }
  std::string trimmed(trim_white_space(kept));
  return trimmed.empty() ? "device" : trimmed;
}

std::vector<MenuDevice> menu_devices(const std::vector<PeerView>& devices) {
  std::vector<PeerView> chosen;
  for (const PeerView& d : devices)
    if (is_uuid_text(d.id)) chosen.push_back(d);
  // Two passes: by id, then a stable sort by name, so devices with equal names stay in id order.
  std::stable_sort(chosen.begin(), chosen.end(), [](const PeerView& a, const PeerView& b) { return a.id < b.id; });
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const PeerView& a, const PeerView& b) { return a.name < b.name; });
  std::vector<MenuDevice> out;
  for (const PeerView& d : chosen) out.push_back({d.id, cleaned_device_name(d.name)});
  return out;
}

std::string double_ampersands(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

}  // namespace brisvane::desktop::filemanager
