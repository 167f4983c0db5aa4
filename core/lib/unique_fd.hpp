// An owned file descriptor (a file, a socket or a pipe end): closed when its
// owner goes away, moved but never copied.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lib/io_error.hpp"

namespace brisvane {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held so far, without reporting, and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes and reports what close(2) said; the handle is empty afterwards.
  Status close() {
    if (fd_ < 0) return {};
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never retried.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace brisvane
