// Reading a small store or system file without ever blocking on a name that
// is something else (a FIFO or a device would hang the start-up otherwise).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "lib/io_error.hpp"

namespace brisvane {

// The whole content of `path`, opened non-blocking; anything but a regular
// file is refused (InvalidData). Reading stops after `limit` bytes.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace brisvane
