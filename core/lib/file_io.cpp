/*
 * Implements the POSIX file layer. Descriptors are opened and type-checked here, then read through
 * FileSource or written through FileSink's buffer into write_all_fd. Durability comes from
 * sync_fd, which goes through a process-wide hook that tests may swap under a mutex.
 */
#include "lib/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace brisvane {

Status write_all_fd(int fd, ByteSpan data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // A write that accepts zero bytes is reported as an I/O error rather than retried, so the loop
    // cannot spin.
    if (n == 0) return std::unexpected(os_error(EIO));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

std::mutex sync_hook_lock;
SyncHook sync_hook;  // guarded by sync_hook_lock

}  // namespace

Status sync_fd(int fd, SyncKind kind) {
  SyncHook hook;
  {
    std::lock_guard lk(sync_hook_lock);
    // The hook is copied under the lock and called outside it, so a slow sync never holds the lock
    // and a hook may call set_sync_hook itself.
    hook = sync_hook;
  }
  if (hook) return hook(fd, kind);
  for (;;) {
    const int rc = kind == SyncKind::Data ? ::fdatasync(fd) : ::fsync(fd);
    if (rc == 0) return {};
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

void set_sync_hook(SyncHook hook) {
  std::lock_guard lk(sync_hook_lock);
  sync_hook = std::move(hook);
}

Result<UniqueFd> open_file_for_reading(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type
  // check below then refuses it.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(IoKind::Other, kNotRegularFile);
  const int flags = ::fcntl(file.get(), F_GETFL);
  // Blocking mode is restored only after the type check, so later reads wait for data as usual.
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(os_error(errno));
  }
  return file;
}

Result<UniqueFd> create_new_file(const std::filesystem::path& path, unsigned mode) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                         static_cast<mode_t>(mode)));
  if (!file) return std::unexpected(os_error(errno));
  return file;
}

Result<std::uint64_t> file_size(const UniqueFd& file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> real_path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(os_error(errno));
    // readlink adds no terminating zero and silently cuts a name that fills the buffer, so only a
    // shorter result is known to be whole. For example, a 300-byte name is cut at 256 and fits at
    // 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // maybe cut short: read again with more room
  }
}

bool lies_within(std::string_view place, std::string_view path) {
  if (place.empty() || !path.starts_with(place)) return false;
  // The next character must be a separator, so a sibling with a longer name is not inside: /home/a
  // holds /home/a/x but not /home/ab. For place "/", the trailing-slash case covers every path.
  return path.size() == place.size() || place.back() == '/' || path[place.size()] == '/';
}

Result<std::size_t> FileSource::read_some(MutableByteSpan buf) {
  if (buf.empty()) return 0;
  for (;;) {
    const ssize_t n = ::read(file_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

FileSink::FileSink(UniqueFd file)
    : file_(std::move(file)), buffer_(std::make_unique<std::uint8_t[]>(kFileWriteBuffer)) {}

Status FileSink::write_out(ByteSpan data) { return write_all_fd(file_.get(), data); }

Status FileSink::write_all(ByteSpan data) {
  if (data.empty()) return {};
  if (used_ + data.size() <= kFileWriteBuffer) {
    std::memcpy(buffer_.get() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }
  // Top up the buffer, write it out, then either keep the rest or, when the
  // rest is at least a whole buffer, write it directly.
  const std::size_t take = kFileWriteBuffer - used_;
  if (used_ > 0) {
    std::memcpy(buffer_.get() + used_, data.data(), take);
    used_ = kFileWriteBuffer;
    if (auto st = flush(); !st) return st;
    data = data.subspan(take);
  }
  // Example: with 100000 bytes buffered, a 200000-byte write tops the buffer up with 162144,
  // writes it out and keeps the last 37856. With an empty buffer, a 300000-byte write goes out
  // directly.
  if (data.size() >= kFileWriteBuffer) return write_out(data);
  std::memcpy(buffer_.get(), data.data(), data.size());
  used_ = data.size();
  return {};
}

Status FileSink::flush() {
  if (used_ == 0) return {};
  const std::size_t n = std::exchange(used_, 0);
  return write_out(ByteSpan(buffer_.get(), n));
}

Status FileSink::close() {
  auto flushed = flush();
  // The file is closed even when the flush failed, and the flush error is returned in preference
  // to a close error.
  auto closed = file_.close();
  if (!flushed) return flushed;
  return closed;
}

}  // namespace brisvane
