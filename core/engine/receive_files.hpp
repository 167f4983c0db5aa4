// The file-system side of receiving a file: the name and folder rules for
// what a sender asks for, the temporary file, the free final name, the size
// text and the thinning of progress events. None of it needs the engine.
//
// Order of a file receive (nothing named by the unverified header is
// created before the tag matched):
//   1. clean_received_file_name, safe_subfolder (refuse early, touch nothing);
//   2. create_download_folder, check_free_space, create_temp_file (the
//      temporary file lives in the download folder itself);
//   3. write the body through a FileSink, thinned by ReceiveProgress;
//   4. tag matched: create_safe_subfolder, then unique_file_name moves the
//      temporary file into place; otherwise the temporary file is removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/file_io.hpp"
#include "lib/io_error.hpp"

namespace brisvane {

inline constexpr const char* kUnsafeFolderName = "Unsafe folder name";
inline constexpr const char* kFolderIsLink = "A folder is a link to somewhere else";
inline constexpr const char* kTooManyFileNames = "Too many files with that name";

inline constexpr std::size_t kMaxReceivedNameBytes = 240;
inline constexpr std::size_t kMaxKeptExtensionBytes = 20;  // the dot included
inline constexpr std::size_t kMaxFolderPieceBytes = 255;
inline constexpr int kFileNameCandidates = 10000;  // the name itself and 1..9999
inline constexpr std::uint64_t kProgressStep = 4194304;  // 4 MiB
inline constexpr std::string_view kTempFileExtension = ".brisvane-part";

// True for the bytes that may not appear in a received name: every control
// character below U+0020 and < > : " / \ | ? *.
bool is_forbidden_name_byte(unsigned char c);

// The file name to store a received file under, from the header's `name`:
// the part after the last "/" or "\", forbidden characters made "_", white
// space trimmed at both ends and trailing dots and spaces removed, cut below
// 241 bytes (keeping an extension of at most 20 bytes, never inside a
// character), trimmed again, "file" when empty, "_" in front of a device
// name. Invalid UTF-8 is replaced by U+FFFD first.
std::string clean_received_file_name(std::optional<std::string_view> name);

// The folder a file with the header's `dir` goes to: the download folder
// itself without one, else the download folder with the "/"-separated pieces
// appended. A piece that is empty, "." or "..", longer than 255 bytes, not
// valid UTF-8, holding a forbidden character, ending in " " or ".", or a
// device name gives "Unsafe folder name"; a piece that exists as a symbolic
// link gives "A folder is a link to somewhere else" (both InvalidData).
// Nothing is created; links are never followed.
Result<std::filesystem::path> safe_subfolder(const std::filesystem::path& download_folder,
                                             std::optional<std::string_view> dir);

// The same checks, then creates each missing piece (mkdir with 0777 less the
// umask) and looks again after each one, so a piece swapped for a link in
// the meantime is refused. For after the tag matched only.
Result<std::filesystem::path> create_safe_subfolder(const std::filesystem::path& download_folder,
                                                    std::optional<std::string_view> dir);

// Creates the download folder and its missing parents (they come from the
// settings, never from a header).
Status create_download_folder(const std::filesystem::path& download_folder);

// Bytes available to this user on the file system of `path` (statvfs:
// f_bavail * f_frsize).
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// Refuses a file of `size` bytes that does not fit in the free space of the
// download folder: "Not enough free space in the download folder for {name}
// ({size})" (kind StorageFull). `name` is the cleaned file name.
Status check_free_space(const std::filesystem::path& download_folder, std::uint64_t size,
                        std::string_view name);

struct TempFile {
  UniqueFd file;
  std::filesystem::path path;
};

// Creates "{32 hex digits}.brisvane-part" in `folder`: new (never an
// existing name), write only, mode 0600.
Result<TempFile> create_temp_file(const std::filesystem::path& folder);

// Moves the temporary file to the first free name in `target_folder`: the
// name itself, then "{stem} ({n}){extension}" for n = 1..9999 (the extension
// starts at the last "." unless that dot is the first character). A name
// where anything exists, a link included (not followed), is skipped; an empty
// placeholder created with O_EXCL claims the candidate before the rename
// replaces it. All taken: "Too many files with that name" (kind Other). On an
// error the temporary file stays where it is (the caller removes it).
Result<std::filesystem::path> unique_file_name(const std::filesystem::path& temp_path,
                                               const std::filesystem::path& target_folder,
                                               std::string_view name);

// "1023 B", "1.5 KB", "12.3 MB", "1.25 GB" (units of 1024).
std::string human_size(std::uint64_t bytes);

// The text of a received file's path for the history: relative to the
// download folder with "/" between the folders, or the full path when it is
// not below it. Invalid UTF-8 shows as U+FFFD.
std::string received_path_text(const std::filesystem::path& download_folder,
                               const std::filesystem::path& final_path);

// Decides which running counts of a file receive become Progress events:
// when the count reaches the total, or when it is at least 4 MiB past the
// last reported one. The same count is never reported twice, so an empty
// file gives no event here.
class ReceiveProgress {
 public:
  explicit ReceiveProgress(std::uint64_t total) : total_(total) {}
  // True when a Progress {done, total, finished false} is due now.
  bool due(std::uint64_t done);
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_;
  std::uint64_t last_ = 0;
};

}  // namespace brisvane
