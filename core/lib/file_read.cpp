/*
 * Reads a store file whole into a string. It refuses anything but a regular file without blocking,
 * and stops quietly at a byte limit.
 */
#include "lib/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/unique_fd.hpp"

namespace brisvane {

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer for ever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(os_error(errno, "open " + path.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno, "stat " + path.string()));
  // A folder is reported as EISDIR through os_error; other non-regular types get kind Other with
  // their own text.
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR, "read " + path.string()));
  if (!S_ISREG(st.st_mode)) return fail(IoKind::Other, path.string() + " is not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(os_error(errno, "open " + path.string()));
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // Each read asks for at most 64 KiB and never more than the limit leaves, so with limit 100 a
    // larger file yields its first 100 bytes and no error.
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, "read " + path.string()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace brisvane
