// Makes every write into a regular file by this process fail with EFBIG, as
// on a full disk, while an object of this type lives. Reading, creating,
// renaming and removing files still work, and so do pipes and sockets.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace brisvane::testing {

class FailingFileWrites {
 public:
  FailingFileWrites() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
    rlimit none = saved_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FailingFileWrites() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FailingFileWrites(const FailingFileWrites&) = delete;
  FailingFileWrites& operator=(const FailingFileWrites&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace brisvane::testing
