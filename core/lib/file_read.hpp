// Reading a whole store file into memory, with the operating system's reason
// when it cannot be read (a missing file is IoKind::NotFound).
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "lib/io_error.hpp"

namespace brisvane {

// The whole content of the regular file at `path`. The open never waits: a
// FIFO, a device, a socket or a folder in the file's place is refused with an
// error at once instead of blocking the reader. Reading stops after `limit`
// bytes (a small system file that turns out large is not one).
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace brisvane
