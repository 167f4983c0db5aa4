// Texts with "{}" placeholders, filled in order (the compiler here has no
// std::format). Placeholders beyond the given values stay as they are.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace brisvane::desktop {

inline std::string fill(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}' && value != values.end()) {
      out += *value++;
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace brisvane::desktop
