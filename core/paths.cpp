#include "paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/file_io.hpp"
#include "lib/random.hpp"
#include "lib/unique_fd.hpp"
#include "platform/folders.hpp"

namespace brisvane {

namespace fs = std::filesystem;

namespace {

IoError in_context(IoError error, const std::string& context) {
  error.text = context + ": " + error.text;
  return error;
}

// Makes the entry of `path` durable: its folder's entries are synced.
Status sync_parent_of(const fs::path& path, std::string_view what) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(os_error(errno, std::string(what) + " " + parent.string()));
  if (auto st = sync_fd(folder.get(), SyncKind::Full); !st) {
    return std::unexpected(in_context(st.error(), std::string(what) + " " + parent.string()));
  }
  return {};
}

// Creates `dir` and its missing ancestors; each folder made here is synced
// into its parent, so a store written into it survives a crash together
// with the folder.
Status make_parents(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(ENOTDIR, "create folder " + dir.string()));
  }
  if (auto r = make_parents(dir.parent_path()); !r) return r;
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(os_error(errno, "create folder " + dir.string()));
  }
  return sync_parent_of(dir, "sync folder");
}

// Where this process's temporary names start: random, or (should the system
// give no random bytes) the process id and the time.
std::uint64_t first_temp_number() {
  std::array<std::uint8_t, 8> bytes{};
  if (os_random(bytes)) {
    std::uint64_t v = 0;
    for (std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
  }
  return (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(::time(nullptr));
}

}  // namespace

fs::path locate_data_dir() {
  if (const char* d = std::getenv("BRISVANE_DATA_DIR")) return fs::path(d);
  fs::path base;
  if (const char* x = non_empty_env("XDG_CONFIG_HOME")) {
    base = x;
  } else if (fs::path home = home_dir(); !home.empty()) {
    base = home / ".config";
  } else {
    base = ".";
  }
  return base / "Brisvane";
}

fs::path temp_sibling(const fs::path& target, std::uint64_t unique) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(unique));
  return target.parent_path() / (std::string(kTempPrefix) + hex + std::string(kTempSuffix));
}

Status write_file_atomic(const fs::path& target, ByteSpan content) {
  if (auto r = make_parents(target.parent_path()); !r) return r;
  // A fresh file of our own beside the target: never one that another write
  // (of any target, in this process or another) is using, and never whatever
  // a link of that name points to. The count starts at a random value so
  // that other processes writing into the same folder rarely meet a name
  // taken; when they do, the next one is tried.
  static std::atomic<std::uint64_t> counter{first_temp_number()};
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = temp_sibling(target, counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  // Errors name the target: the temporary's name says nothing to a reader.
  if (fd < 0) return std::unexpected(os_error(errno, "create " + target.string()));
  auto fail = [&](IoError error) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  };
  // The file becomes the store, which may hold the sync key: 0600 whatever
  // the umask.
  if (::fchmod(fd, 0600) != 0) return fail(os_error(errno, "create " + target.string()));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, "write " + target.string()));
    }
    done += static_cast<std::size_t>(n);
  }
  if (auto synced = sync_fd(fd, SyncKind::Full); !synced) {
    return fail(in_context(synced.error(), "flush " + target.string()));
  }
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(os_error(errno, "close " + target.string()));
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail(os_error(errno, "replace " + target.string()));
  // The new name is durable only once the folder's entries are.
  return sync_parent_of(target, "sync folder");
}

std::uint64_t epoch_ms(const timespec& ts) {
  // Before the epoch tv_sec is negative (tv_nsec stays in [0, 1e9)).
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

std::uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return epoch_ms(ts);
}

}  // namespace brisvane
