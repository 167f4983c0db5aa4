#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/bytes.hpp"

namespace brisvane {

// Two lowercase digits per byte, high nibble first.
std::string hex_lower(ByteSpan bytes);
// Accepts both cases; odd length or any other character gives nothing.
std::optional<Bytes> hex_decode(std::string_view text);

// A new random version-4 UUID as 36 lowercase characters (8-4-4-4-12).
std::string uuid_text();

// The text form of a device id: 36 characters, "-" at 8, 13, 18 and 23, hex
// digits of either case elsewhere.
inline bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace brisvane
