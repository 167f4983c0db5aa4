#include "engine/receive_files.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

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
  if (S_ISLNK(st.st_mode)) return std::unexpected(invalid_data_error(kFolderIsLink));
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

// Appends the checked pieces of `dir` one by one. Each step is looked at
// without following links; with `create`, missing folders are made on the
// way and each step must then be a real folder.
Result<std::filesystem::path> walk_subfolder(const std::filesystem::path& download_folder,
                                             std::optional<std::string_view> dir, bool create) {
  if (!dir) return download_folder;
  auto pieces = checked_pieces(*dir);
  if (!pieces) return std::unexpected(pieces.error());
  std::filesystem::path path = download_folder;
  for (std::string_view piece : *pieces) {
    path /= piece;
    if (!create) {
      if (auto st = refuse_link(path); !st) return std::unexpected(st.error());
      continue;
    }
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(os_error(errno));
    }
    // Whether we made it or it was there: it must be a real folder now.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(invalid_data_error(kFolderIsLink));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  }
  return path;
}

}  // namespace

Result<std::filesystem::path> safe_subfolder(const std::filesystem::path& download_folder,
                                             std::optional<std::string_view> dir) {
  return walk_subfolder(download_folder, dir, false);
}

Result<std::filesystem::path> create_safe_subfolder(const std::filesystem::path& download_folder,
                                                    std::optional<std::string_view> dir) {
  return walk_subfolder(download_folder, dir, true);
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

Status check_free_space(const std::filesystem::path& download_folder, std::uint64_t size,
                        std::string_view name) {
  auto available = free_space(download_folder);
  if (!available) return std::unexpected(available.error());
  if (size > *available) {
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

Result<std::filesystem::path> unique_file_name(const std::filesystem::path& temp_path,
                                               const std::filesystem::path& target_folder,
                                               std::string_view name) {
  std::string_view stem = name;
  std::string_view extension;
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  for (int n = 0; n < kFileNameCandidates; ++n) {
    const std::filesystem::path candidate =
        target_folder /
        (n == 0 ? std::string(name)
                : std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension));
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    // O_EXCL claims the name against every other writer (and does not follow
    // a link that appeared since the look above).
    auto placeholder = create_new_file(candidate, 0600);
    if (!placeholder) {
      if (placeholder.error().kind == IoKind::AlreadyExists) continue;
      return std::unexpected(placeholder.error());
    }
    placeholder->reset();
    if (::rename(temp_path.c_str(), candidate.c_str()) != 0) {
      const int err = errno;
      ::unlink(candidate.c_str());
      return std::unexpected(os_error(err));
    }
    return candidate;
  }
  return fail(IoKind::Other, kTooManyFileNames);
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
