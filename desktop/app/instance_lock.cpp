// The data directory's lock file.
#include "app/instance_lock.hpp"

#include "app/fill.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace brisvane::desktop {

// An empty data_dir skips creation, and the lock file then is the relative "brisvane.lock". chmod
// runs only on a directory created here, and its result is ignored.
Result<UniqueFd> acquire_instance_lock(const std::filesystem::path& data_dir) {
  std::error_code ec;
  if (!data_dir.empty() && !std::filesystem::is_directory(data_dir, ec)) {
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return std::unexpected(os_error(ec.value(), "create " + data_dir.string()));
    ::chmod(data_dir.c_str(), 0700);
  }
  std::filesystem::path file = data_dir / kInstanceLockFile;
  // O_CLOEXEC keeps child processes from inheriting the descriptor.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(os_error(errno, "open " + file.string()));
  // The lock lasts as long as the returned UniqueFd stays open. LOCK_NB makes a held lock fail at
  // once with EWOULDBLOCK instead of waiting.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(other_error(fill(
          "Brisvane is already running with the data folder {}, and this copy cannot hand over to it.", {data_dir.string()})));
    }
    return std::unexpected(os_error(errno, "lock " + file.string()));
  }
  return fd;
}

}  // namespace brisvane::desktop
