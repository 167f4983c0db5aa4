// One engine per data directory: the running program holds an exclusive
// flock on a lock file there for as long as it lives.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"

namespace brisvane::desktop {

inline constexpr std::string_view kInstanceLockFile = "brisvane.lock";

// Creates the data directory (0700) when missing and takes the lock without
// waiting. The error's text says that another copy uses this directory.
Result<UniqueFd> acquire_instance_lock(const std::filesystem::path& data_dir);

}  // namespace brisvane::desktop
