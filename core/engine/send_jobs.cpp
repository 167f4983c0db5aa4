#include "engine/send_jobs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "engine/receive_files.hpp"
#include "lib/text.hpp"

namespace brisvane {
namespace {

IoError error_of(const std::error_code& ec) { return os_error(ec.value()); }

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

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

namespace {

// One folder of a walk, listed in full and closed again before anything
// below it is opened: a walk keeps at most one folder open at any depth.
struct ListedFolder {
  struct Item {
    std::filesystem::path path;
    bool is_folder;  // else a regular file
    std::optional<FileIdentity> walked = std::nullopt;  // a regular file's identity when listed
  };
  std::string relative;
  std::vector<Item> items;  // folders and regular files, in listing order
  std::size_t next = 0;
  std::optional<IoError> error;  // the listing ended early with this error
};

ListedFolder list_folder(const std::filesystem::path& folder, std::string relative) {
  ListedFolder out{std::move(relative), {}, 0, std::nullopt};
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    // The type as listed, never following a link.
    const std::filesystem::file_status status = entry.symlink_status(ec);
    if (ec) break;
    switch (status.type()) {
      case std::filesystem::file_type::directory:
        out.items.push_back({entry.path(), true});
        break;
      case std::filesystem::file_type::regular: {
        // Where the file is now, so the send can check it still opens the
        // same file and not something swapped in since.
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;  // gone
        out.items.push_back({entry.path(), false, identity_of(st)});
        break;
      }
      default:
        // Links, FIFOs, sockets, devices, and entries gone since the listing.
        break;
    }
  }
  if (ec) out.error = error_of(ec);
  return out;
}

}  // namespace

Status walk_folder(const std::filesystem::path& folder, const std::string& relative,
                   std::vector<SendJob>& jobs) {
  // Depth first with a stack of listings instead of recursion over open
  // folders, so a deep tree needs neither many descriptors nor a deep stack.
  std::vector<ListedFolder> stack;
  stack.push_back(list_folder(folder, relative));
  while (!stack.empty()) {
    ListedFolder& top = stack.back();
    if (top.next == top.items.size()) {
      // Everything listed before an error was taken; then the walk ends.
      if (top.error) return std::unexpected(std::move(*top.error));
      stack.pop_back();
      continue;
    }
    ListedFolder::Item item = std::move(top.items[top.next++]);
    if (item.is_folder) {
      std::string sub = top.relative + "/" + path_file_name_text(item.path);
      stack.push_back(list_folder(item.path, std::move(sub)));  // `top` is not used after this
    } else {
      jobs.push_back({item.path, path_file_name_text(item.path), top.relative, item.walked});
    }
  }
  return {};
}

CollectedJobs collect_send_jobs(const std::vector<std::filesystem::path>& paths,
                                const std::vector<std::optional<FileIdentity>>& checked) {
  CollectedJobs out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::filesystem::path& path = paths[i];
    auto failed = [&](std::string error) {
      out.failures.push_back({path.native(), std::move(error)});
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      failed(kFileNotFound);
      continue;
    }
    // Checked paths: nothing but what the check found there goes, so a link
    // or another file put in its place since is refused, and a folder is
    // walked only while it is the folder checked.
    std::optional<FileIdentity> seen;
    if (!checked.empty()) {
      seen = checked.at(i);
      if (seen != identity_of(st)) {
        failed(kCheckedPathReplaced);
        continue;
      }
    }
    if (S_ISREG(st.st_mode)) {
      out.jobs.push_back({path, path_file_name_text(path), std::nullopt, std::nullopt, seen});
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
    const std::size_t before = out.jobs.size();
    if (auto walked = walk_folder(**folder, path_file_name_text(**folder), out.jobs); !walked) {
      failed(walked.error().text);
      continue;
    }
    if (out.jobs.size() == before) failed(kFolderIsEmpty);
  }
  return out;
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
