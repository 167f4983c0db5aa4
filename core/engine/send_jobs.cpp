#include "engine/send_jobs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/receive_files.hpp"
#include "lib/file_io.hpp"
#include "lib/text.hpp"

namespace brisvane {
namespace {

IoError error_of(const std::error_code& ec) { return os_error(ec.value()); }

// The last component that names something, skipping empty (trailing "/")
// and "." components; none for the root alone.
std::optional<std::filesystem::path> last_component(const std::filesystem::path& path) {
  std::optional<std::filesystem::path> last;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  return last;
}

// The folder made absolute with empty and "." components dropped. A final
// ".." is resolved through the file system, so "x/.." is named after the
// folder it really is. Nothing when the result is the root.
Result<std::optional<std::filesystem::path>> absolute_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(error_of(ec));
  std::filesystem::path cleaned = absolute.root_path();
  for (const auto& part : absolute.relative_path()) {
    if (part.empty() || part == ".") continue;
    cleaned /= part;
  }
  if (auto last = last_component(cleaned); last && *last == "..") {
    cleaned = std::filesystem::canonical(cleaned, ec);
    if (ec) return std::unexpected(error_of(ec));
  }
  if (!last_component(cleaned)) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>{std::move(cleaned)};
}

}  // namespace

std::string path_file_name_text(const std::filesystem::path& path) {
  const auto last = last_component(path);
  if (!last || *last == "..") return "file";
  return clean_utf8(last->native());
}

Result<UniqueFd> kept_within(UniqueFd fd, const std::optional<std::string>& place) {
  if (!place) return fd;
  // Removed or replaced since it was opened (an editor's save renames a new
  // file over it), a file has no name left and the kernel names it "{its
  // last path} (deleted)": it was opened where that path leads, so it is
  // kept, to be read as it was then. Only then: a file really named so, next
  // to the place, is not in it. Looked at before the name is read, as a
  // file once without a name never gets one again.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  auto real = real_path_of(fd.get());
  if (!real) return std::unexpected(std::move(real.error()));
  constexpr std::string_view kDeleted = " (deleted)";
  std::string_view where = *real;
  if (st.st_nlink == 0 && where.ends_with(kDeleted)) where.remove_suffix(kDeleted.size());
  if (lies_within(*place, where)) return fd;
  return fail(IoKind::Other, kLeadsOutside);
}

namespace {

Result<UniqueFd> open_within(const std::filesystem::path& path, int flags,
                             const std::optional<std::string>& place) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(os_error(errno));
  return kept_within(std::move(fd), place);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// One folder of a walk, listed in full and closed again before anything
// below it is opened: a walk keeps at most one folder open at any depth.
struct ListedFolder {
  struct Item {
    std::string name;
    bool is_folder;  // else a regular file
  };
  std::filesystem::path path;
  std::string relative;
  std::vector<Item> items;  // folders and regular files, in listing order
  std::size_t next = 0;
  std::optional<IoError> error;  // the listing ended early with this error
};

// Lists the open folder `fd` itself, never a name that may lead elsewhere
// by now.
ListedFolder list_folder(UniqueFd fd, std::filesystem::path path, std::string relative) {
  ListedFolder out{std::move(path), std::move(relative), {}, 0, std::nullopt};
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) {
    out.error = os_error(errno);
    return out;
  }
  (void)fd.release();  // closed with `dir`
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) out.error = os_error(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The type as listed, never following a link.
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // Links, FIFOs, sockets and devices are left out.
    if (type == DT_DIR || type == DT_REG) out.items.push_back({std::string(name), type == DT_DIR});
  }
  return out;
}

// Walks the open folder `folder`, named `path`, whose jobs must lie within
// `place`.
Status walk_open_folder(UniqueFd folder, const std::filesystem::path& path,
                        const std::string& relative, const std::string& place,
                        std::vector<SendJob>& jobs) {
  // Depth first with a stack of listings instead of recursion over open
  // folders, so a deep tree needs neither many descriptors nor a deep stack.
  std::vector<ListedFolder> stack;
  stack.push_back(list_folder(std::move(folder), path, relative));
  while (!stack.empty()) {
    ListedFolder& top = stack.back();
    if (top.next == top.items.size()) {
      // Everything listed before an error was taken; then the walk ends.
      if (top.error) return std::unexpected(std::move(*top.error));
      stack.pop_back();
      continue;
    }
    const ListedFolder::Item item = std::move(top.items[top.next++]);
    std::filesystem::path at = top.path / item.name;
    if (!item.is_folder) {
      jobs.push_back({at, path_file_name_text(at), top.relative, place});
      continue;
    }
    // Opened again by its whole path, its parent being closed by now: a link
    // put in its own place since the listing is not followed, one put higher
    // up is, so what is opened is listed only while it lies within the place.
    auto sub = open_within(at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, place);
    if (!sub) {
      if (sub.error() == os_error(ELOOP)) continue;  // a link by now: skipped as links are
      return std::unexpected(std::move(sub.error()));
    }
    std::string sub_relative = top.relative + "/" + path_file_name_text(at);
    stack.push_back(list_folder(std::move(*sub), std::move(at), std::move(sub_relative)));  // `top` is not used after this
  }
  return {};
}

}  // namespace

Status walk_folder(const std::filesystem::path& folder, const std::string& relative,
                   std::vector<SendJob>& jobs) {
  auto opened = open_within(folder, O_RDONLY | O_DIRECTORY, std::nullopt);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto place = real_path_of(opened->get());
  if (!place) return std::unexpected(std::move(place.error()));
  return walk_open_folder(std::move(*opened), folder, relative, *place, jobs);
}

CollectedJobs collect_send_jobs(const std::vector<std::filesystem::path>& paths,
                                const std::vector<std::string>& within) {
  CollectedJobs out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::filesystem::path& path = paths[i];
    auto failed = [&](std::string error) {
      out.failures.push_back({path.native(), std::move(error)});
    };
    // Opened once, links followed and nothing read yet (a FIFO's open would
    // wait): what is checked and looked at here is what is walked.
    UniqueFd at(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!at) {
      failed(kFileNotFound);
      continue;
    }
    std::optional<std::string> place;
    if (!within.empty()) place = within.at(i);
    auto kept = kept_within(std::move(at), place);
    if (!kept) {
      failed(kept.error().kind == IoKind::NotFound ? kFileNotFound : kept.error().text);
      continue;
    }
    struct stat st {};
    if (::fstat(kept->get(), &st) != 0) {
      failed(os_error(errno).text);
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      out.jobs.push_back({path, path_file_name_text(path), std::nullopt, place});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      failed(kNotFileOrFolder);
      continue;
    }
    auto folder = absolute_folder(path);
    if (!folder) {
      failed(folder.error().text);
      continue;
    }
    if (!*folder) {
      failed(kWholeDrive);
      continue;
    }
    // Without a check, the folder's files must stay where the folder led
    // now.
    if (!place) {
      auto real = real_path_of(kept->get());
      if (!real) {
        failed(real.error().text);
        continue;
      }
      place = std::move(*real);
    }
    UniqueFd listing(::openat(kept->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) {
      failed(os_error(errno).text);
      continue;
    }
    const std::size_t before = out.jobs.size();
    if (auto walked = walk_open_folder(std::move(listing), **folder, path_file_name_text(**folder),
                                       *place, out.jobs);
        !walked) {
      failed(walked.error().text);
      continue;
    }
    if (out.jobs.size() == before) failed(kFolderIsEmpty);
  }
  return out;
}

Result<UniqueFd> open_send_job(const SendJob& job) {
  // Opened without reading, checked, and only then opened for reading
  // through what was checked.
  auto at = open_within(job.path, O_PATH, job.within);
  if (!at) return at;
  return open_file_for_reading("/proc/self/fd/" + std::to_string(at->get()));
}

bool receives_folders(std::string_view platform) {
  return platform == "windows" || platform == "linux";
}

std::string shown_name(const SendJob& job, std::string_view platform) {
  if (!job.dir) return job.name;
  if (receives_folders(platform)) return *job.dir + "/" + job.name;
  std::string flat;
  for (char c : *job.dir) {
    if (c == '/') {
      flat += " - ";
    } else {
      flat += c;
    }
  }
  return flat + " - " + job.name;
}

HeaderNames header_names(const SendJob& job, std::string_view platform) {
  if (receives_folders(platform)) return {job.name, job.dir};
  return {shown_name(job, platform), std::nullopt};
}

bool SendProgress::due(std::uint64_t done) {
  if (done > last_ && done - last_ >= kProgressStep) {
    last_ = done;
    return true;
  }
  return false;
}

}  // namespace brisvane
