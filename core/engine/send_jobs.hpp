// What a file or folder send is made of before anything goes on the wire:
// the list of files (jobs) found below the given paths, the reasons a given
// path gave no file, the names shown to people and the names put in each
// header. None of it needs the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api.hpp"
#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"

namespace brisvane {

inline constexpr const char* kWholeDrive = "choose a folder, not a whole drive";
inline constexpr const char* kFolderIsEmpty = "the folder is empty";
inline constexpr const char* kFileNotFound = "file not found";
// A given path that is a FIFO, socket or device: opening a FIFO would wait
// for a writer for ever.
inline constexpr const char* kNotFileOrFolder = "not a regular file or folder";
// A path, folder or file that now leads (through a link or a folder
// swapped in since) outside the place it was chosen within.
inline constexpr const char* kLeadsOutside = "it now leads outside what was chosen to send";

// One file to send.
struct SendJob {
  // As given for a file given directly; below the absolute folder path for a
  // file found in a folder.
  std::filesystem::path path;
  // The last path component as text (U+FFFD for what is not UTF-8).
  std::string name;
  // Absent for a file given directly; else the chosen folder's own name and
  // the subfolders on the way, joined with "/".
  std::optional<std::string> dir;
  // Where the file must really lie when it is opened, which may be minutes
  // later: an absolute path with links resolved. The place its given path
  // was checked within, or for a folder given without a check, where that
  // folder led when it was collected. Absent for a file given directly
  // without a check: it is opened as given.
  std::optional<std::string> within = std::nullopt;

  // The same file to send; where it must lie is not part of that.
  bool operator==(const SendJob& o) const {
    return path == o.path && name == o.name && dir == o.dir;
  }
};

// A given path that produced no file (or whose folder walk failed).
struct SendPathFailure {
  std::string shown_name;  // the path as given
  std::string error;

  bool operator==(const SendPathFailure&) const = default;
};

struct CollectedJobs {
  std::vector<SendJob> jobs;
  std::vector<SendPathFailure> failures;
};

// The last component of `path` as text, U+FFFD for what is not UTF-8;
// "file" when there is none (the root, "..", ".").
std::string path_file_name_text(const std::filesystem::path& path);

// Appends a job for every regular file below `folder`, depth first, in the
// order the file system lists them. Links (to files or folders), FIFOs,
// sockets and devices are skipped. The folder is opened once and listed
// from what was opened. Each subfolder is opened again by its whole path,
// with a link in its last component not followed (skipped, as links are);
// a folder higher up that path swapped for a link since would be followed,
// so what is opened is listed only when its descriptor really lies within
// where `folder` led when it was opened (the place every job also carries),
// else the walk ends there with kLeadsOutside. Nothing outside that place
// is listed, and each job's file is checked against it again when it is
// opened (open_send_job). The first listing error ends the walk; the jobs
// found before it stay in `jobs`.
Status walk_folder(const std::filesystem::path& folder, const std::string& relative,
                   std::vector<SendJob>& jobs);

// The jobs of the given paths, in the given order: a regular file (links
// followed) is one job; a folder is made absolute and walked with its own
// name as relative folder ("choose a folder, not a whole drive" for the
// root); a path that gives no job fails with "the folder is empty", "file
// not found" or "not a regular file or folder". A walk error fails that path
// with its text and keeps the jobs found before it. `within`, when not
// empty, holds one place per path (see send_files_to_peer): a path that does
// not lead within its place now fails with kLeadsOutside, and its jobs carry
// the place, so that every open of the walk and of each file is checked
// against it too. Each path is opened once: what was checked is what is
// walked.
CollectedJobs collect_send_jobs(const std::vector<std::filesystem::path>& paths,
                                const std::vector<std::string>& within = {});

// Keeps the open `fd` only when the file it was opened on really lies
// within `place` (no place: anything). The check is made on what was
// opened, so a link or folder swapped in on the way cannot lead elsewhere
// after it; every open of a send goes through it.
Result<UniqueFd> kept_within(UniqueFd fd, const std::optional<std::string>& place);

// Opens the file of a job for reading at its turn: by its path, links
// followed, and refused with kLeadsOutside when what was opened does not
// lie within the job's place. Nothing outside the place is opened for
// reading, and a file saved again since it was collected (a new file
// renamed over it, as editors do) is read as it is now.
Result<UniqueFd> open_send_job(const SendJob& job);

// Devices that rebuild folders from a header's `dir`.
bool receives_folders(std::string_view platform);

// The name of a job in progress labels and history texts: the name alone,
// "{dir}/{name}" for a device that receives folders, "{dir} - {name}" with
// every "/" of the folder made " - " for any other.
std::string shown_name(const SendJob& job, std::string_view platform);

// `name` and `dir` of the header for this job and device: the job's own for
// a device that receives folders, else the flattened shown name and no dir.
struct HeaderNames {
  std::string name;
  std::optional<std::string> dir;

  bool operator==(const HeaderNames&) const = default;
};
HeaderNames header_names(const SendJob& job, std::string_view platform);

// Decides which running counts of a send become Progress events: each count
// at least 4 MiB past the last reported one. The start and end events are
// the caller's.
class SendProgress {
 public:
  bool due(std::uint64_t done);

 private:
  std::uint64_t last_ = 0;
};

}  // namespace brisvane
