// Files as byte sources and sinks: what a received file is written through
// and what a sent file is read from. Each owns its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/bytes.hpp"
#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"

namespace brisvane {

// Size of the write buffer of a FileSink: one transfer chunk.
inline constexpr std::size_t kFileWriteBuffer = 262144;

// Refusal of open_file_for_reading for a FIFO, socket, device or folder.
inline constexpr const char* kNotRegularFile = "not a regular file";

// Writes all of `data` with write(2), repeating short and interrupted writes.
Status write_all_fd(int fd, ByteSpan data);

// Opens an existing regular file for reading, links followed. Anything else
// (a FIFO, whose open would wait for a writer, a socket, a device, a folder)
// is refused with kNotRegularFile (kind Other) without blocking.
Result<UniqueFd> open_file_for_reading(const std::filesystem::path& path);

// What sync_fd makes durable: the data of a file (fdatasync), or the file
// with its metadata, which for a folder means its entries (fsync).
enum class SyncKind { Data, Full };

// Makes what was written through `fd` durable; a write-back error that
// shows only now (EIO, ENOSPC) is returned here.
Status sync_fd(int fd, SyncKind kind);

// Replaces the system call behind sync_fd process-wide, so tests can see
// which descriptors were synced and make a sync fail; an empty hook restores
// the system call.
using SyncHook = std::function<Status(int fd, SyncKind kind)>;
void set_sync_hook(SyncHook hook);

// Creates a file that must not exist yet (O_CREAT | O_EXCL: an existing
// name, a link included, is AlreadyExists), open for writing only.
Result<UniqueFd> create_new_file(const std::filesystem::path& path, unsigned mode = 0666);

// Size of the open file as the system reports it now (fstat).
Result<std::uint64_t> file_size(const UniqueFd& file);

// Where the open `fd` really is: the kernel's own name for it
// (/proc/self/fd), absolute, with every link resolved. The file a
// descriptor was opened on stays the same whatever is renamed or linked
// afterwards; the name read here follows it, so it says where the file is
// at the time of reading (with " (deleted)" after it once its last name
// is gone).
Result<std::string> real_path_of(int fd);

// True when `path` is `place` or lies below it. Both are absolute texts
// without "." or ".." parts and without a trailing "/" (the root alone
// excepted).
bool lies_within(std::string_view place, std::string_view path);

// Reads a file with read(2); an interrupted read is repeated.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(UniqueFd file) : file_(std::move(file)) {}
  Result<std::size_t> read_some(MutableByteSpan buf) override;
  UniqueFd& handle() { return file_; }

 private:
  UniqueFd file_;
};

// Writes a file through a 256 KiB buffer on the heap; flush() writes the
// buffer out (the finish step of a received file). A write larger than the
// buffer goes straight to the file once the buffer is empty.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(UniqueFd file);
  Status write_all(ByteSpan data) override;
  Status flush() override;
  // Flushes, then closes the file; the first failure is reported.
  Status close();
  UniqueFd& handle() { return file_; }

 private:
  Status write_out(ByteSpan data);

  UniqueFd file_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace brisvane
