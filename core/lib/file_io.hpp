// Files as byte sources and sinks: what a received file is written through
// and what a sent file is read from. Each owns its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "lib/bytes.hpp"
#include "lib/io_error.hpp"

namespace brisvane {

// Size of the write buffer of a FileSink: one transfer chunk.
inline constexpr std::size_t kFileWriteBuffer = 262144;

// Refusal of open_file_for_reading for a FIFO, socket, device or folder.
inline constexpr const char* kNotRegularFile = "not a regular file";

// An owned file descriptor: closed when its owner goes away, moved but never
// copied.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes without reporting (for paths that already failed).
  void reset();
  // Closes and reports what close(2) said; the handle is empty afterwards.
  Status close();

 private:
  int fd_ = -1;
};

// Opens an existing regular file for reading. Anything else (a FIFO, whose
// open would wait for a writer, a socket, a device, a folder) is refused with
// kNotRegularFile (kind Other) without blocking.
Result<FileHandle> open_file_for_reading(const std::filesystem::path& path);

// Creates a file that must not exist yet (O_CREAT | O_EXCL: an existing
// name, a link included, is AlreadyExists), open for writing only.
Result<FileHandle> create_new_file(const std::filesystem::path& path, unsigned mode = 0666);

// Size of the open file as the system reports it now (fstat).
Result<std::uint64_t> file_size(const FileHandle& file);

// Reads a file with read(2); an interrupted read is repeated.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(FileHandle file) : file_(std::move(file)) {}
  Result<std::size_t> read_some(MutableByteSpan buf) override;
  FileHandle& handle() { return file_; }

 private:
  FileHandle file_;
};

// Writes a file through a 256 KiB buffer on the heap; flush() writes the
// buffer out (the finish step of a received file). A write larger than the
// buffer goes straight to the file once the buffer is empty.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(FileHandle file);
  Status write_all(ByteSpan data) override;
  Status flush() override;
  // Flushes, then closes the file; the first failure is reported.
  Status close();
  FileHandle& handle() { return file_; }

 private:
  Status write_out(ByteSpan data);

  FileHandle file_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace brisvane
