#include "engine/send_jobs.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

void make_socket_file(const fs::path& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

// Photos/
//   a.jpg, 2024/b.jpg, 2024/deep/c.txt     the three files to send
//   link-file -> a.jpg, link-dir -> 2024    links: skipped
//   pipe (FIFO), sock (socket)              neither a file nor a folder: skipped
//   empty/                                  adds nothing
void make_photos(const fs::path& photos) {
  fs::create_directories(photos / "2024" / "deep");
  fs::create_directory(photos / "empty");
  write_text(photos / "a.jpg", "a");
  write_text(photos / "2024" / "b.jpg", "b");
  write_text(photos / "2024" / "deep" / "c.txt", "c");
  fs::create_symlink(photos / "a.jpg", photos / "link-file");
  fs::create_directory_symlink(photos / "2024", photos / "link-dir");
  make_fifo(photos / "pipe");
  make_socket_file(photos / "sock");
}

std::vector<SendJob> sorted(std::vector<SendJob> jobs) {
  std::sort(jobs.begin(), jobs.end(),
            [](const SendJob& a, const SendJob& b) { return a.path < b.path; });
  return jobs;
}

std::vector<SendJob> photos_jobs(const fs::path& photos, const std::string& top) {
  return sorted({
      {photos / "a.jpg", "a.jpg", top},
      {photos / "2024" / "b.jpg", "b.jpg", top + "/2024"},
      {photos / "2024" / "deep" / "c.txt", "c.txt", top + "/2024/deep"},
  });
}

TEST(PathFileNameText, Table) {
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {"/home/u/b.txt", "b.txt"},
      {"b.txt", "b.txt"},
      {"Photos/", "Photos"},
      {"Photos/.", "Photos"},
      {"Photos//", "Photos"},
      {"/", "file"},
      {"", "file"},
      {".", "file"},
      {"a/..", "file"},
      {"bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(path_file_name_text(path), text) << path;
}

TEST(WalkFolder, TakesRegularFilesOnlyDepthFirst) {
  TempDir root;
  const fs::path photos = root.path() / "Photos";
  make_photos(photos);
  std::vector<SendJob> jobs = {{"/earlier", "earlier", std::nullopt}};
  ASSERT_TRUE(walk_folder(photos, "Photos", jobs));
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0].name, "earlier");  // appended, never replaced
  std::vector<SendJob> found(jobs.begin() + 1, jobs.end());
  EXPECT_EQ(sorted(found), photos_jobs(photos, "Photos"));
  // Depth first: the files below 2024 come one after the other.
  std::vector<bool> below;
  for (const SendJob& j : found) below.push_back(j.dir->starts_with("Photos/2024"));
  EXPECT_LE(std::count(below.begin(), below.end(), true), 2);
  auto first = std::find(below.begin(), below.end(), true);
  ASSERT_NE(first, below.end());
  EXPECT_TRUE(*(first + 1)) << "the walk of 2024 was interrupted";
}

TEST(WalkFolder, ListingErrorsAreReturned) {
  TempDir root;
  write_text(root.path() / "plain", "x");
  std::vector<SendJob> jobs;
  auto not_folder = walk_folder(root.path() / "plain", "plain", jobs);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().text, "Not a directory");
  auto missing = walk_folder(root.path() / "missing", "missing", jobs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  EXPECT_TRUE(jobs.empty());
}

// A walk keeps a bounded number of folders open whatever the depth: a tree
// deeper than the descriptor limit is walked in full.
TEST(WalkFolder, TreeDeeperThanTheDescriptorLimit) {
  TempDir root;
  constexpr int kDepth = 1100;
  std::vector<fs::path> levels;  // top to bottom
  fs::path at = root.path() / "Deep";
  for (int i = 0; i < kDepth; ++i) {
    levels.push_back(at);
    ASSERT_EQ(::mkdir(at.c_str(), 0700), 0) << i;
    at /= "d";
  }
  write_text(levels[10] / "upper.txt", "u");
  write_text(levels.back() / "bottom.txt", "b");

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;  // far fewer than the levels of the tree
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<SendJob> jobs;
  auto walked = walk_folder(levels.front(), "Deep", jobs);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  ASSERT_TRUE(walked) << walked.error().text;
  ASSERT_EQ(jobs.size(), 2u);
  std::string bottom_dir = "Deep";
  for (int i = 1; i < kDepth; ++i) bottom_dir += "/d";
  EXPECT_EQ(sorted(jobs),
            sorted({{levels[10] / "upper.txt", "upper.txt", bottom_dir.substr(0, 4 + 2 * 10)},
                    {levels.back() / "bottom.txt", "bottom.txt", bottom_dir}}));

  // Removed from the bottom up: a recursive removal would itself need one
  // descriptor per level.
  fs::remove(levels[10] / "upper.txt");
  fs::remove(levels.back() / "bottom.txt");
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) ::rmdir(it->c_str());
}

TEST(CollectSendJobs, JobsAndFailuresPerGivenPath) {
  TempDir root;
  const fs::path r = root.path();
  const fs::path photos = r / "Photos";
  make_photos(photos);
  write_text(r / "file.txt", "f");
  fs::create_directory(r / "empty");
  fs::create_directory(r / "only-link");
  fs::create_directory_symlink(photos, r / "only-link" / "to-photos");
  fs::create_directory(r / "only-fifo");
  make_fifo(r / "only-fifo" / "pipe");
  make_fifo(r / "pipe");
  fs::create_symlink(r / "file.txt", r / "link-to-file");
  fs::create_symlink(r / "nowhere", r / "dangling");

  const std::vector<fs::path> given = {
      r / "file.txt",       r / "missing", r / "empty",   r / "only-link",
      r / "only-fifo",      r / "pipe",    "/",           photos.native() + "/",
      r / "link-to-file",   r / "dangling", "/dev/null",
  };
  const CollectedJobs got = collect_send_jobs(given);

  const std::vector<SendPathFailure> failures = {
      {(r / "missing").native(), "file not found"},
      {(r / "empty").native(), "the folder is empty"},
      {(r / "only-link").native(), "the folder is empty"},
      {(r / "only-fifo").native(), "the folder is empty"},
      {(r / "pipe").native(), "not a regular file or folder"},
      {"/", "choose a folder, not a whole drive"},
      {(r / "dangling").native(), "file not found"},
      {"/dev/null", "not a regular file or folder"},
  };
  EXPECT_EQ(got.failures, failures);

  ASSERT_EQ(got.jobs.size(), 5u);
  EXPECT_EQ(got.jobs.front(), (SendJob{r / "file.txt", "file.txt", std::nullopt}));
  // A link given directly is followed and sent under its own name.
  EXPECT_EQ(got.jobs.back(), (SendJob{r / "link-to-file", "link-to-file", std::nullopt}));
  std::vector<SendJob> from_folder(got.jobs.begin() + 1, got.jobs.end() - 1);
  EXPECT_EQ(sorted(from_folder), photos_jobs(photos, "Photos"));
}

TEST(CollectSendJobs, ACheckedPathGoesOnlyWhileItLeadsWhereTheCheckFoundIt) {
  TempDir root;
  const fs::path r = root.path();
  make_photos(r / "Photos");
  write_text(r / "file.txt", "f");
  write_text(r / "other.txt", "o");
  fs::create_symlink(r / "file.txt", r / "link");
  auto identity = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return FileIdentity{st.st_dev, st.st_ino};
  };
  const std::string replaced = kCheckedPathReplaced;
  struct Case {
    fs::path path;
    std::optional<FileIdentity> seen;  // what the check found there
    std::size_t jobs;
    std::string failure;  // empty: none
  };
  const std::vector<Case> cases = {
      {r / "file.txt", identity(r / "file.txt"), 1, ""},
      {r / "link", identity(r / "file.txt"), 1, ""},
      {r / "Photos", identity(r / "Photos"), 3, ""},
      {r / "file.txt", identity(r / "other.txt"), 0, replaced},
      {r / "link", identity(r / "other.txt"), 0, replaced},
      {r / "Photos", identity(r / "Photos" / "2024"), 0, replaced},
      // Nothing was there when checked: whatever is there now is not sent.
      {r / "file.txt", std::nullopt, 0, replaced},
      {r / "missing", std::nullopt, 0, "file not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const CollectedJobs got = collect_send_jobs({c.path}, {c.seen});
    const std::vector<SendPathFailure> failures =
        c.failure.empty() ? std::vector<SendPathFailure>{}
                          : std::vector<SendPathFailure>{{c.path.native(), c.failure}};
    EXPECT_EQ(got.failures, failures);
    ASSERT_EQ(got.jobs.size(), c.jobs);
    // A file given directly is checked again when it is opened; the files of
    // a folder carry what the walk saw.
    for (const SendJob& job : got.jobs) {
      EXPECT_EQ(job.checked, job.dir ? std::nullopt : c.seen) << job.path;
      EXPECT_EQ(job.walked.has_value(), job.dir.has_value()) << job.path;
    }
  }
}

TEST(CollectSendJobs, FolderNameComesFromTheAbsolutePath) {
  TempDir root;
  const fs::path photos = root.path() / "Photos";
  make_photos(photos);

  // A relative path is made absolute; the jobs name files below it.
  const fs::path relative = fs::relative(photos, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  const CollectedJobs rel = collect_send_jobs({relative});
  EXPECT_TRUE(rel.failures.empty());
  ASSERT_EQ(rel.jobs.size(), 3u);
  for (const SendJob& j : rel.jobs) {
    EXPECT_TRUE(j.path.is_absolute()) << j.path;
    EXPECT_TRUE(fs::exists(j.path)) << j.path;
    EXPECT_TRUE(j.dir->starts_with("Photos")) << *j.dir;
  }

  // "x/.." names the folder it really is, "." parts are ignored.
  for (const fs::path& p : {photos / "2024" / "..", photos / "." / ".", photos / "2024" / "deep" / ".." / ".."}) {
    const CollectedJobs got = collect_send_jobs({p});
    EXPECT_TRUE(got.failures.empty()) << p;
    ASSERT_EQ(got.jobs.size(), 3u) << p;
    for (const SendJob& j : got.jobs) EXPECT_TRUE(j.dir->starts_with("Photos")) << p << " " << *j.dir;
  }

  // Above the root there is only the root.
  const CollectedJobs up = collect_send_jobs({"/tmp/..", "/./"});
  ASSERT_EQ(up.failures.size(), 2u);
  EXPECT_EQ(up.failures[0], (SendPathFailure{"/tmp/..", "choose a folder, not a whole drive"}));
  EXPECT_EQ(up.failures[1], (SendPathFailure{"/./", "choose a folder, not a whole drive"}));
  EXPECT_TRUE(up.jobs.empty());
}

TEST(SendNames, ShownNameAndHeaderPerPlatform) {
  const SendJob nested{"/x/Photos/2024/b.jpg", "b.jpg", "Photos/2024"};
  const SendJob top{"/x/Photos/a.jpg", "a.jpg", "Photos"};
  const SendJob direct{"/x/a.jpg", "a.jpg", std::nullopt};
  struct Case {
    const SendJob* job;
    std::string platform;
    std::string shown;
    HeaderNames header;
  };
  const std::vector<Case> cases = {
      {&nested, "windows", "Photos/2024/b.jpg", {"b.jpg", "Photos/2024"}},
      {&nested, "linux", "Photos/2024/b.jpg", {"b.jpg", "Photos/2024"}},
      {&nested, "mac", "Photos - 2024 - b.jpg", {"Photos - 2024 - b.jpg", std::nullopt}},
      {&nested, "android", "Photos - 2024 - b.jpg", {"Photos - 2024 - b.jpg", std::nullopt}},
      {&nested, "Windows", "Photos - 2024 - b.jpg", {"Photos - 2024 - b.jpg", std::nullopt}},
      {&nested, "", "Photos - 2024 - b.jpg", {"Photos - 2024 - b.jpg", std::nullopt}},
      {&top, "linux", "Photos/a.jpg", {"a.jpg", "Photos"}},
      {&top, "mac", "Photos - a.jpg", {"Photos - a.jpg", std::nullopt}},
      {&direct, "windows", "a.jpg", {"a.jpg", std::nullopt}},
      {&direct, "mac", "a.jpg", {"a.jpg", std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown_name(*c.job, c.platform), c.shown) << c.platform << " " << c.job->path;
    EXPECT_EQ(header_names(*c.job, c.platform), c.header) << c.platform << " " << c.job->path;
  }
  EXPECT_TRUE(receives_folders("windows"));
  EXPECT_TRUE(receives_folders("linux"));
  EXPECT_FALSE(receives_folders("mac"));
  EXPECT_FALSE(receives_folders("Linux"));
}

std::vector<std::uint64_t> send_events(std::uint64_t total, std::uint64_t chunk) {
  SendProgress progress;
  std::vector<std::uint64_t> events;
  for (std::uint64_t done = 0; done < total;) {
    done = std::min(total, done + chunk);
    if (progress.due(done)) events.push_back(done);
  }
  return events;
}

TEST(SendProgress, EveryFourMiBWithoutAnEventAtTheTotal) {
  constexpr std::uint64_t kMiB = 1048576;
  EXPECT_EQ(send_events(10 * kMiB, 262144), (std::vector<std::uint64_t>{4 * kMiB, 8 * kMiB}));
  EXPECT_EQ(send_events(10 * kMiB, 300000), (std::vector<std::uint64_t>{4200000, 8400000}));
  EXPECT_TRUE(send_events(4 * kMiB - 1, 262144).empty());
  EXPECT_EQ(send_events(4 * kMiB, 4 * kMiB), (std::vector<std::uint64_t>{4 * kMiB}));
}

}  // namespace
}  // namespace brisvane
