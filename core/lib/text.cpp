#include "lib/text.hpp"

#include <cstdint>

namespace brisvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one character at the front of `s`. Gives its length in bytes and
// whether it was well formed; an ill-formed start gives the length of the
// maximal subpart (at least 1) to be replaced as one.
struct Decoded {
  std::size_t length;
  bool valid;
  char32_t code;
};

Decoded decode_one(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t lead = b(0);
  if (lead < 0x80) return {1, true, lead};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false, 0};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) return {i, false, 0};
    std::uint8_t c = b(i);
    std::uint8_t min = i == 1 ? lo : 0x80;
    std::uint8_t max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) return {i, false, 0};
    code = (code << 6) | (c & 0x3F);
  }
  return {i, true, code};
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters that change how the text around them is shown rather than
// showing anything: the bidirectional controls (which can make "exe.txt" read
// as "txt.exe") and the Unicode line and paragraph separators.
bool is_layout_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string clean_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    Decoded d = decode_one(text);
    if (d.valid) {
      out.append(text.substr(0, d.length));
    } else {
      out.append(kReplacement);
    }
    text.remove_prefix(d.length);
  }
  return out;
}

std::string clean_untrusted_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
  while (!text.empty()) {
    Decoded d = decode_one(text);
    std::string_view unit = d.valid ? text.substr(0, d.length) : kReplacement;
    text.remove_prefix(d.length);
    if (d.valid && (is_control(d.code) || is_layout_control(d.code))) continue;
    if (out.size() + unit.size() > max_bytes) break;
    out.append(unit);
  }
  return out;
}

}  // namespace brisvane

namespace brisvane {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // Front: decode forward.
  while (!text.empty()) {
    Decoded d = decode_one(text);
    if (!d.valid || !is_white_space(d.code)) break;
    text.remove_prefix(d.length);
  }
  // Back: step to the start of the last character, at most four bytes back.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    Decoded d = decode_one(text.substr(start));
    if (!d.valid || d.length != text.size() - start || !is_white_space(d.code)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace brisvane
