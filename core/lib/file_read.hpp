// Reading a whole file into memory, with the operating system's reason when
// it cannot be read (a missing file is IoKind::NotFound).
#pragma once

#include <filesystem>
#include <string>

#include "lib/io_error.hpp"

namespace brisvane {

Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace brisvane
