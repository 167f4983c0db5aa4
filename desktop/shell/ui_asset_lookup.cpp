// Finding an embedded UI file and its content type.
#include "shell/ui_assets.hpp"

#include <array>
#include <utility>

namespace brisvane::shell {

const UiAsset* find_ui_asset(std::string_view path) {
  // This is a linear scan with an exact comparison, and the first match is returned. So
  // "/index.html" does not find "index.html", and a path not in the list gives nullptr.
  for (const UiAsset& a : ui_assets()) {
    if (path == a.path) return &a;
  }
  return nullptr;
}

const char* content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 11> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".ico", "image/x-icon"},
  }};
  // The first extension in table order that ends the path wins, and the match is case-sensitive.
  // For example, "fonts/x.woff2" gives font/woff2, but "INDEX.HTML" falls through to
  // application/octet-stream.
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace brisvane::shell
