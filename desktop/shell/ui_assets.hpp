// The UI files compiled into the program (gzip-compressed), by their path
// below ui/.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace brisvane::shell {

struct UiAsset {
  const char* path;  // "index.html", "fonts/x.woff2"
  const unsigned char* gzipped;
  std::size_t gzipped_size;
  std::size_t size;  // once unpacked
};

// Generated at build time from the files in ui/.
const std::vector<UiAsset>& ui_assets();

// The asset at `path` (no leading "/"), or nothing.
const UiAsset* find_ui_asset(std::string_view path);

// The content type for a file name, by its extension.
const char* content_type_for(std::string_view path);

}  // namespace brisvane::shell
