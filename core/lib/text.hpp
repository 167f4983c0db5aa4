// Making text safe to keep and show: valid UTF-8 only, and for text that came
// from another device also free of control characters and bounded in length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisvane {

// Valid UTF-8 passes unchanged; every ill-formed sequence (each maximal
// subpart, as Unicode recommends) becomes U+FFFD.
std::string clean_utf8(std::string_view text);

// clean_utf8, then control characters (U+0000-U+001F, U+007F-U+009F), the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) and the line and paragraph separators (U+2028, U+2029) are
// dropped, and the result is cut to at most max_bytes bytes at a character
// boundary.
std::string clean_untrusted_text(std::string_view text, std::size_t max_bytes);

}  // namespace brisvane

namespace brisvane {

// `text` without Unicode white space (White_Space property) at both ends.
std::string_view trim_white_space(std::string_view text);

// A-Z become a-z; every other byte is kept as it is, whatever the locale.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// Equal after ascii_lower of both.
bool ascii_equal_nocase(std::string_view a, std::string_view b);

}  // namespace brisvane
