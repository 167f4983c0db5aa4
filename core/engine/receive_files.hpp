// The file-system side of receiving a file: the name and folder rules for
// what a sender asks for, the temporary file, the free final name, the size
// text and the thinning of progress events. None of it needs the engine.
//
// Order of a file receive (nothing named by the unverified header is
// created before the tag matched):
//   1. clean_received_file_name, safe_subfolder (refuse early, touch nothing);
//   2. create_download_folder, open_folder, check_free_space against the
//      receives in flight, ReceiveTemp::create (an unnamed file in the
//      download folder where the file system allows it);
//   3. write the body, thinned by ReceiveProgress;
//   4. tag matched: the file is synced, open_folder_chain walks to the
//      subfolder by descriptors, place_received_file links or moves it to a
//      free name there and the folders are synced; otherwise the temporary
//      file goes away with its ReceiveTemp.
// Below the download folder no path is resolved twice, so a folder swapped
// for a link during the receive cannot redirect the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// device name gives "Unsafe folder name" (InvalidData: the sender's data is
// wrong); a piece that exists as a symbolic link gives "A folder is a link to
// somewhere else" (Other: the data is fine, this device refuses it, and a
// stored copy of it is kept).
// Nothing is created; links are never followed.
Result<std::filesystem::path> safe_subfolder(const std::filesystem::path& download_folder,
                                             std::optional<std::string_view> dir);

// The same checks, then creates each missing piece (mkdir with 0777 less the
// umask) and looks again after each one, so a piece swapped for a link in
// the meantime is refused. For after the tag matched only.
Result<std::filesystem::path> create_safe_subfolder(const std::filesystem::path& download_folder,
                                                    std::optional<std::string_view> dir);

// The folders from the download folder down to a received file's target, each
// open, reached without following a link below the download folder.
struct FolderChain {
  std::vector<UniqueFd> folders;  // the download folder first, the target last
  std::size_t first_made = 0;     // index of the first folder made now; size() if none
  std::filesystem::path target_path;  // for texts only, never resolved again
  int target() const { return folders.back().get(); }
};

// Opens `path` as a folder (O_DIRECTORY).
Result<UniqueFd> open_folder(const std::filesystem::path& path);

// Walks the pieces of `dir` (checked as in safe_subfolder) from the open
// download folder `download` (not taken over; `download_path` is its path,
// for texts): each missing piece is made (mkdirat, 0777 less the umask),
// each is opened with O_NOFOLLOW | O_DIRECTORY relative to the one before.
// A piece that is a link gives "A folder is a link to somewhere else", a
// piece that is something else "Not a directory". Without `dir` the chain is
// the download folder alone.
Result<FolderChain> open_folder_chain(int download, const std::filesystem::path& download_path,
                                      std::optional<std::string_view> dir);

// Syncs the target folder, and for every folder made by open_folder_chain
// the folder it was made in, so that the new entries survive a crash.
Status sync_folder_chain(const FolderChain& chain);

// Creates the download folder and its missing parents (they come from the
// settings, never from a header).
Status create_download_folder(const std::filesystem::path& download_folder);

// Bytes available to this user on the file system of `path` (statvfs:
// f_bavail * f_frsize).
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// The space a receive must leave free on the download folder's file system:
// the smaller of 1 GiB and 5 % of its size.
std::uint64_t free_space_margin(std::uint64_t file_system_bytes);

// Refuses a file of `size` bytes when it, together with the `reserved` bytes
// of the receives already in flight, would leave less than the margin free:
// "Not enough free space in the download folder for {name} ({size})" (kind
// StorageFull). `name` is the cleaned file name.
Status check_free_space(const std::filesystem::path& download_folder, std::uint64_t size,
                        std::string_view name, std::uint64_t reserved = 0);

struct TempFile {
  UniqueFd file;
  std::filesystem::path path;
};

// Creates "{32 hex digits}.brisvane-part" in `folder`: new (never an
// existing name), write only, mode 0600.
Result<TempFile> create_temp_file(const std::filesystem::path& folder);

// The temporary file of one receive, in an open folder. Unnamed (O_TMPFILE)
// where the file system allows it, so that nothing of it survives a crash;
// else a named "{32 hex digits}.brisvane-part" (mode 0600), removed when the
// ReceiveTemp goes away unless it was placed.
class ReceiveTemp {
 public:
  // `folder` is duplicated, not taken over. `unnamed` false makes a named
  // file even where an unnamed one could be had (what other file systems
  // get).
  static Result<ReceiveTemp> create(int folder, bool unnamed = true);
  ReceiveTemp(ReceiveTemp&&) = default;
  ReceiveTemp& operator=(ReceiveTemp&&) = delete;
  ~ReceiveTemp();

  int fd() const { return file_.get(); }
  int folder() const { return folder_.get(); }
  // Empty for an unnamed file.
  const std::string& name() const { return name_; }
  // Called once the file has a final name.
  void placed() { placed_ = true; }

 private:
  ReceiveTemp(UniqueFd folder, UniqueFd file, std::string name)
      : folder_(std::move(folder)), file_(std::move(file)), name_(std::move(name)) {}

  UniqueFd folder_;
  UniqueFd file_;
  std::string name_;
  bool placed_ = false;
};

// Gives the temporary file the first free name in the open folder `target`:
// the name itself, then "{stem} ({n}){extension}" for n = 1..9999 (the
// extension starts at the last "." unless that dot is the first character).
// The name is claimed atomically (linkat, or renameat2 with RENAME_NOREPLACE),
// so a name where anything exists, a link included, is skipped and never
// replaced or followed. All taken: "Too many files with that name" (kind
// Other). Returns the name chosen. When `target` is on another file system
// the file is copied into a temporary file there (synced), which is then
// given the name.
Result<std::string> place_received_file(ReceiveTemp& temp, int target, std::string_view name);

// The same for a named temporary file given by path (the folder of the
// target opened once): the final path.
Result<std::filesystem::path> unique_file_name(const std::filesystem::path& temp_path,
                                               const std::filesystem::path& target_folder,
                                               std::string_view name);

// Removes named temporary files of receives ("{32 hex digits}.brisvane-part",
// regular files) from `folder` that were last written more than `max_age`
// ago: what a receive cut short by a crash left behind. Returns how many.
inline constexpr std::chrono::seconds kStaleTempFileAge{3600};
std::size_t sweep_stale_temp_files(const std::filesystem::path& folder,
                                   std::chrono::seconds max_age);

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
