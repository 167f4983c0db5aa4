// Where the program keeps its files, how it replaces them, and the wall clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "lib/bytes.hpp"

namespace brisvane {

// BRISVANE_DATA_DIR when set (even empty: the current folder), unchanged;
// else $XDG_CONFIG_HOME/Brisvane, ~/.config/Brisvane, or ./Brisvane when no
// home is known. Computed afresh on every call; nothing is created.
std::filesystem::path locate_data_dir();

// Every temporary sibling's name starts and ends so.
inline constexpr std::string_view kTempPrefix = ".brisvane-";
inline constexpr std::string_view kTempSuffix = ".tmp";

// A sibling a write may go through first, in the target's folder:
// ".brisvane-<unique as 16 hex digits>.tmp". Its name does not depend on the
// target's, so any target name the file system takes can be written.
std::filesystem::path temp_sibling(const std::filesystem::path& target, std::uint64_t unique);

// Creates missing parent folders (0700), writes `content` to a new temporary
// sibling (created exclusively, 0600, links not followed), fsyncs it and
// renames it over `target`. On failure the target keeps its previous
// content and the temporary is removed.
Status write_file_atomic(const std::filesystem::path& target, ByteSpan content);
inline Status write_file_atomic(const std::filesystem::path& target, std::string_view content) {
  return write_file_atomic(target, as_bytes(content));
}

// Milliseconds since the Unix epoch; 0 for times at or before it.
std::uint64_t now_ms();
// The conversion now_ms applies to a system time: whole milliseconds since
// the epoch, truncated; 0 at or before the epoch.
std::uint64_t epoch_ms(const timespec& ts);

}  // namespace brisvane
