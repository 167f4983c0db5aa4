#pragma once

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

}  // namespace brisvane
