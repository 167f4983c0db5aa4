#include "proto/safe_names.hpp"

#include <array>
#include <string>

namespace brisvane {

namespace {

bool is_port_digit(std::string_view c) {
  // One character in UTF-8: an ASCII digit, or U+00B9, U+00B2, U+00B3 (each
  // two bytes, C2 B9 / C2 B2 / C2 B3). Since the part after the three-letter
  // prefix must be exactly this one character, comparing its whole encoding
  // is the same as decoding it and counting characters.
  if (c.size() == 1) return c[0] >= '0' && c[0] <= '9';
  return c == "\xC2\xB9" || c == "\xC2\xB2" || c == "\xC2\xB3";
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);

  std::string upper(base);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

  static constexpr std::array<std::string_view, 6> kExact = {"CON",  "PRN",    "AUX",
                                                             "NUL",  "CONIN$", "CONOUT$"};
  for (std::string_view reserved : kExact)
    if (upper == reserved) return true;

  std::string_view u = upper;
  if (u.starts_with("COM") || u.starts_with("LPT")) return is_port_digit(u.substr(3));
  return false;
}

std::string_view trim_end_dots_spaces(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '.' || text[end - 1] == ' ')) --end;
  return text.substr(0, end);
}

}  // namespace brisvane
