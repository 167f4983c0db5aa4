#include "engine/receive_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <vector>

#include "lib/file_io.hpp"
#include "lib/hex.hpp"
#include "lib/random.hpp"
#include "lib/text.hpp"
#include "proto/safe_names.hpp"

namespace brisvane {
namespace {

// Removes the last whole character of valid UTF-8 text.
void pop_last_char(std::string& s) {
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((c & 0xC0) != 0x80) return;  // a lead byte or ASCII ends the character
  }
}

// The shortening of a name of 241 bytes or more: one character at a time,
// from the part before a kept extension (the last "." and what follows, when
// that is at most 20 bytes), otherwise from the whole name. Removing from the
// end of the whole name shortens the tail after the last dot, so a long tail
// becomes a kept extension once it is 20 bytes; the loop below follows those
// steps exactly, in linear time.
std::string shorten_name(std::string name) {
  const std::size_t limit = kMaxReceivedNameBytes + 1;
  if (name.size() < limit) return name;
  const std::size_t dot = name.rfind('.');
  // Phase 1: no dot, or the tail is too long to keep: cut at the end. The dot
  // itself is never removed here, because a dot at the end is a tail of one
  // byte.
  while (name.size() >= limit &&
         (dot == std::string::npos || name.size() - dot > kMaxKeptExtensionBytes)) {
    pop_last_char(name);
  }
  if (name.size() < limit) return name;
  // Phase 2: keep the extension and cut the part before it.
  std::string extension = name.substr(dot);
  std::string stem = name.substr(0, dot);
  while (stem.size() + extension.size() >= limit) pop_last_char(stem);
  return stem + extension;
}

bool is_safe_folder_piece(std::string_view piece) {
  if (piece.empty() || piece.size() > kMaxFolderPieceBytes) return false;
  if (piece == "." || piece == "..") return false;
  for (char c : piece) {
    if (is_forbidden_name_byte(static_cast<unsigned char>(c))) return false;
  }
  if (piece.back() == ' ' || piece.back() == '.') return false;
  if (clean_utf8(piece) != piece) return false;
  return !is_reserved_device_name(piece);
}

// Splits on "/" only, keeping empty pieces; every piece must be safe.
Result<std::vector<std::string_view>> checked_pieces(std::string_view dir) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t slash = dir.find('/');
    std::string_view piece = dir.substr(0, slash);
    if (!is_safe_folder_piece(piece)) {
      return std::unexpected(invalid_data_error(kUnsafeFolderName));
    }
    pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    dir.remove_prefix(slash + 1);
  }
  return pieces;
}

// Looks at `path` without following a link: a link is refused, a missing
// path is fine.
Status refuse_link(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(os_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(other_error(kFolderIsLink));
  return {};
}

}  // namespace

bool is_forbidden_name_byte(unsigned char c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return c < 0x20;
  }
}

std::string clean_received_file_name(std::optional<std::string_view> name) {
  std::string text = clean_utf8(name.value_or(std::string_view{}));
  // a. only the part after the last "/" or "\"
  if (const std::size_t sep = text.find_last_of("/\\"); sep != std::string::npos) {
    text.erase(0, sep + 1);
  }
  // b. forbidden characters become "_" (UTF-8 continuation bytes are never
  // below 0x80, so a byte test is a character test)
  for (char& c : text) {
    if (is_forbidden_name_byte(static_cast<unsigned char>(c))) c = '_';
  }
  // c. white space at both ends, then trailing dots and spaces
  std::string result(trim_end_dots_spaces(trim_white_space(text)));
  // d. shorten
  result = shorten_name(std::move(result));
  // e. trailing dots and spaces again
  result.resize(trim_end_dots_spaces(result).size());
  // f. never empty, never a device
  if (result.empty()) return "file";
  if (is_reserved_device_name(result)) result.insert(0, "_");
  return result;
}

namespace {

// Appends the checked pieces of `dir` one by one, each looked at without
// following links. Nothing is created.
Result<std::filesystem::path> walk_subfolder(const std::filesystem::path& download_folder,
                                             std::optional<std::string_view> dir) {
  if (!dir) return download_folder;
  auto pieces = checked_pieces(*dir);
  if (!pieces) return std::unexpected(pieces.error());
  std::filesystem::path path = download_folder;
  for (std::string_view piece : *pieces) {
    path /= piece;
    if (auto st = refuse_link(path); !st) return std::unexpected(st.error());
  }
  return path;
}

}  // namespace

Result<std::filesystem::path> safe_subfolder(const std::filesystem::path& download_folder,
                                             std::optional<std::string_view> dir) {
  return walk_subfolder(download_folder, dir);
}

Result<std::filesystem::path> create_safe_subfolder(const std::filesystem::path& download_folder,
                                                    std::optional<std::string_view> dir) {
  if (dir) {
    if (auto pieces = checked_pieces(*dir); !pieces) return std::unexpected(pieces.error());
  }
  auto download = open_folder(download_folder);
  if (!download) return std::unexpected(download.error());
  auto chain = open_folder_chain(download->get(), download_folder, dir);
  if (!chain) return std::unexpected(chain.error());
  return chain->target_path;
}

Result<UniqueFd> open_folder(const std::filesystem::path& path) {
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(os_error(errno));
  return folder;
}

Result<FolderChain> open_folder_chain(int download, const std::filesystem::path& download_path,
                                      std::optional<std::string_view> dir) {
  FolderChain chain;
  chain.target_path = download_path;
  UniqueFd first(::fcntl(download, F_DUPFD_CLOEXEC, 0));
  if (!first) return std::unexpected(os_error(errno));
  chain.folders.push_back(std::move(first));
  chain.first_made = std::numeric_limits<std::size_t>::max();
  if (dir) {
    auto pieces = checked_pieces(*dir);
    if (!pieces) return std::unexpected(pieces.error());
    for (std::string_view piece_view : *pieces) {
      const std::string piece(piece_view);
      const int parent = chain.folders.back().get();
      if (::mkdirat(parent, piece.c_str(), 0777) == 0) {
        chain.first_made = std::min(chain.first_made, chain.folders.size());
      } else if (errno != EEXIST) {
        return std::unexpected(os_error(errno));
      }
      // Whether made now or there before: it must be a real folder, and it
      // is held open from here, so a later swap cannot redirect anything.
      UniqueFd next(::openat(parent, piece.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        const int err = errno;
        struct stat st {};
        // A link gives ELOOP, or ENOTDIR with O_DIRECTORY; a piece that is a
        // folder again by now was swapped meanwhile, which counts the same.
        if (err == ELOOP ||
            (err == ENOTDIR &&
             ::fstatat(parent, piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
             (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)))) {
          return std::unexpected(other_error(kFolderIsLink));
        }
        return std::unexpected(os_error(err));
      }
      chain.folders.push_back(std::move(next));
      chain.target_path /= piece;
    }
  }
  chain.first_made = std::min(chain.first_made, chain.folders.size());
  return chain;
}

Status sync_folder_chain(const FolderChain& chain) {
  // A folder made at index i is an entry of folder i - 1; everything from
  // there down was made now (or must be synced anyway: the target).
  const std::size_t last = chain.folders.size() - 1;
  const std::size_t from = chain.first_made > last ? last : chain.first_made - 1;
  for (std::size_t i = from; i <= last; ++i) {
    if (auto st = sync_fd(chain.folders[i].get(), SyncKind::Full); !st) return st;
  }
  return {};
}

Status create_download_folder(const std::filesystem::path& download_folder) {
  std::error_code ec;
  std::filesystem::create_directories(download_folder, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return {};
}

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::uint64_t free_space_margin(std::uint64_t file_system_bytes) {
  constexpr std::uint64_t kGiB = 1073741824;
  return std::min(kGiB, file_system_bytes / 20);
}

Status check_free_space(const std::filesystem::path& download_folder, std::uint64_t size,
                        std::string_view name, std::uint64_t reserved) {
  struct statvfs vfs {};
  if (::statvfs(download_folder.c_str(), &vfs) != 0) return std::unexpected(os_error(errno));
  const std::uint64_t available =
      static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
  const std::uint64_t total =
      static_cast<std::uint64_t>(vfs.f_blocks) * static_cast<std::uint64_t>(vfs.f_frsize);
  // Each term is checked on its own, so no sum can wrap.
  const std::uint64_t margin = free_space_margin(total);
  const bool fits = margin <= available && reserved <= available - margin &&
                    size <= available - margin - reserved;
  if (!fits) {
    return fail(IoKind::StorageFull, "Not enough free space in the download folder for " +
                                         std::string(name) + " (" + human_size(size) + ")");
  }
  return {};
}

Result<TempFile> create_temp_file(const std::filesystem::path& folder) {
  std::filesystem::path path =
      folder / (hex_lower(random_bytes16()) + std::string(kTempFileExtension));
  auto file = create_new_file(path, 0600);
  if (!file) return std::unexpected(file.error());
  return TempFile{std::move(*file), std::move(path)};
}

namespace {

// "{stem} ({n}){extension}", or the name itself for n = 0.
std::string candidate_name(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  std::string_view stem = name;
  std::string_view extension;
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
}

// Gives the file `from_name` in `from` (or the unnamed file `fd` when
// `from_name` is empty) the name `to` in `target` without replacing
// anything there: 0 or an errno value (EEXIST when the name is taken).
int claim_name(int fd, int from, const std::string& from_name, int target,
               const std::string& to) {
  if (from_name.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), target, to.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                        : errno;
  }
  if (::renameat2(from, from_name.c_str(), target, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without RENAME_NOREPLACE: a hard link never replaces
  // either; the old name goes once the new one exists.
  if (::linkat(from, from_name.c_str(), target, to.c_str(), 0) != 0) return errno;
  ::unlinkat(from, from_name.c_str(), 0);
  return 0;
}

// The candidate loop over claim_name: the name claimed, or the errno value
// that ended it (0 when every candidate was taken).
std::expected<std::string, int> claim_free_name(int fd, int from, const std::string& from_name,
                                                int target, std::string_view name) {
  for (int n = 0; n < kFileNameCandidates; ++n) {
    std::string candidate = candidate_name(name, n);
    const int err = claim_name(fd, from, from_name, target, candidate);
    if (err == 0) return candidate;
    if (err != EEXIST) return std::unexpected(err);
  }
  return std::unexpected(0);
}

IoError claim_error(int err) {
  return err == 0 ? other_error(kTooManyFileNames) : os_error(err);
}

// Copies the whole of `from` into `to` (both open files), from the start.
Status copy_contents(int from, int to) {
  off_t in = 0;
  off_t out = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, &in, to, &out, std::size_t{1} << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return std::unexpected(os_error(errno));
    }
    break;  // no kernel copy between these two: copy by hand
  }
  std::vector<std::uint8_t> buffer(kFileWriteBuffer);
  for (;;) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), in);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return {};
    in += n;
    if (::lseek(to, out, SEEK_SET) < 0) return std::unexpected(os_error(errno));
    if (auto st = write_all_fd(to, ByteSpan(buffer.data(), static_cast<std::size_t>(n))); !st) {
      return st;
    }
    out += n;
  }
}

bool is_temp_file_name(std::string_view name) {
  if (!name.ends_with(kTempFileExtension)) return false;
  const std::string_view stem = name.substr(0, name.size() - kTempFileExtension.size());
  if (stem.size() != 32) return false;
  for (char c : stem) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<ReceiveTemp> ReceiveTemp::create(int folder, bool unnamed) {
  UniqueFd held(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!held) return std::unexpected(os_error(errno));
  // An unnamed file can only be given a name through /proc.
  static const bool proc_links = ::access("/proc/self/fd", X_OK) == 0;
  if (unnamed && proc_links) {
    UniqueFd file(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file) return ReceiveTemp(std::move(held), std::move(file), {});
    // Refused by this file system (or an old kernel): a named file instead.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
      return std::unexpected(os_error(errno));
    }
  }
  std::string name = hex_lower(random_bytes16()) + std::string(kTempFileExtension);
  UniqueFd file(::openat(folder, name.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!file) return std::unexpected(os_error(errno));
  return ReceiveTemp(std::move(held), std::move(file), std::move(name));
}

ReceiveTemp::~ReceiveTemp() {
  if (!placed_ && !name_.empty() && folder_) ::unlinkat(folder_.get(), name_.c_str(), 0);
}

Result<std::string> place_received_file(ReceiveTemp& temp, int target, std::string_view name) {
  auto claimed = claim_free_name(temp.fd(), temp.folder(), temp.name(), target, name);
  if (claimed) {
    temp.placed();
    return *claimed;
  }
  if (claimed.error() != EXDEV) return std::unexpected(claim_error(claimed.error()));

  // The target folder lies on another file system: copy the verified file
  // into a temporary file there, make the copy durable, then name it.
  auto copy = ReceiveTemp::create(target);
  if (!copy) return std::unexpected(copy.error());
  if (auto st = copy_contents(temp.fd(), copy->fd()); !st) return std::unexpected(st.error());
  struct stat st {};
  if (::fstat(temp.fd(), &st) != 0) return std::unexpected(os_error(errno));
  if (::fchmod(copy->fd(), st.st_mode & 07777) != 0) return std::unexpected(os_error(errno));
  if (auto synced = sync_fd(copy->fd(), SyncKind::Data); !synced) {
    return std::unexpected(synced.error());
  }
  auto placed = claim_free_name(copy->fd(), copy->folder(), copy->name(), target, name);
  if (!placed) return std::unexpected(claim_error(placed.error()));
  copy->placed();
  return *placed;
}

Result<std::filesystem::path> unique_file_name(const std::filesystem::path& temp_path,
                                               const std::filesystem::path& target_folder,
                                               std::string_view name) {
  auto from = open_folder(temp_path.parent_path());
  if (!from) return std::unexpected(from.error());
  auto target = open_folder(target_folder);
  if (!target) return std::unexpected(target.error());
  auto claimed =
      claim_free_name(-1, from->get(), temp_path.filename().native(), target->get(), name);
  if (!claimed) return std::unexpected(claim_error(claimed.error()));
  return target_folder / *claimed;
}

std::size_t sweep_stale_temp_files(const std::filesystem::path& folder,
                                   std::chrono::seconds max_age) {
  auto dir = open_folder(folder);
  if (!dir) return 0;
  UniqueFd for_listing(::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0));
  if (!for_listing) return 0;
  DIR* listing = ::fdopendir(for_listing.get());
  if (!listing) return 0;
  (void)for_listing.release();  // closedir closes it
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_temp_file_name(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(dir->get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    const auto written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - written <= max_age) continue;  // perhaps a receive still running elsewhere
    if (::unlinkat(dir->get(), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

std::string human_size(std::uint64_t bytes) {
  constexpr double kKiB = 1024.0;
  constexpr double kMiB = 1048576.0;
  constexpr double kGiB = 1073741824.0;
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const auto value = static_cast<double>(bytes);
  // printf rounds the exact binary value to the shown decimals (a tie goes
  // to even).
  char text[64];
  if (bytes < 1048576) {
    std::snprintf(text, sizeof text, "%.1f KB", value / kKiB);
  } else if (bytes < 1073741824) {
    std::snprintf(text, sizeof text, "%.1f MB", value / kMiB);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", value / kGiB);
  }
  return text;
}

std::string received_path_text(const std::filesystem::path& download_folder,
                               const std::filesystem::path& final_path) {
  const std::filesystem::path folder = download_folder.lexically_normal();
  const std::filesystem::path file = final_path.lexically_normal();
  const std::filesystem::path relative = file.lexically_relative(folder);
  const bool below = !relative.empty() && relative != "." && *relative.begin() != "..";
  // On Linux the native separator is "/", which is what the history shows.
  return clean_utf8(below ? relative.native() : final_path.native());
}

bool ReceiveProgress::due(std::uint64_t done) {
  if (done <= last_) return false;
  if (done == total_ || done - last_ >= kProgressStep) {
    last_ = done;
    return true;
  }
  return false;
}

}  // namespace brisvane
