#include "engine/send_jobs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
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

// Where a path really leads now, as a check hands it to the send.
std::string place_of(const fs::path& path) { return fs::canonical(path).native(); }

// Writes a new file and renames it over `path`, as editors save.
void save_as_an_editor_does(const fs::path& path, std::string_view text) {
  const fs::path fresh = path.native() + ".saving";
  write_text(fresh, text);
  fs::rename(fresh, path);
}

// What opening a job for its turn gives: the content read, or "refused: "
// and the error's text.
std::string opened(const SendJob& job) {
  auto file = open_send_job(job);
  if (!file) return "refused: " + file.error().text;
  std::string content;
  char buf[256];
  for (ssize_t n; (n = ::read(file->get(), buf, sizeof buf)) > 0;) content.append(buf, static_cast<std::size_t>(n));
  return content;
}

// shared/                     the place the checks found
//   file.txt, link -> file.txt, out -> ../secret.txt, Photos/ (make_photos)
// secret.txt, outside/ (a.jpg, 2024/b.jpg with other content)
fs::path make_shared(const fs::path& r) {
  const fs::path shared = r / "shared";
  make_photos(shared / "Photos");
  write_text(shared / "file.txt", "f");
  fs::create_symlink("file.txt", shared / "link");
  fs::create_symlink("../secret.txt", shared / "out");
  write_text(r / "secret.txt", "SECRET");
  fs::create_directories(r / "outside" / "2024");
  write_text(r / "outside" / "a.jpg", "OUTSIDE");
  write_text(r / "outside" / "2024" / "b.jpg", "OUTSIDE");
  return shared;
}

TEST(CollectSendJobs, ACheckedPathGoesOnlyWhileItLeadsWithinItsPlace) {
  TempDir root;
  const fs::path r = root.path();
  const fs::path shared = make_shared(r);
  const std::string place = place_of(shared);
  const std::string outside = kLeadsOutside;
  struct Case {
    fs::path path;
    std::string place;  // where the check found it
    std::size_t jobs;
    std::string failure;  // empty: none
  };
  const std::vector<Case> cases = {
      {shared / "file.txt", place, 1, ""},
      {shared / "link", place, 1, ""},
      {shared / "Photos", place, 3, ""},
      {shared / "out", place, 0, outside},
      {r / "secret.txt", place, 0, outside},
      {shared / "Photos", place_of(shared / "Photos" / "2024"), 0, outside},
      {shared / "missing", place, 0, "file not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const CollectedJobs got = collect_send_jobs({c.path}, {c.place});
    const std::vector<SendPathFailure> failures =
        c.failure.empty() ? std::vector<SendPathFailure>{}
                          : std::vector<SendPathFailure>{{c.path.native(), c.failure}};
    EXPECT_EQ(got.failures, failures);
    ASSERT_EQ(got.jobs.size(), c.jobs);
    // Every file is checked against the same place again when it is opened.
    for (const SendJob& job : got.jobs) EXPECT_EQ(job.within, c.place) << job.path;
  }
  // Without a check: a file given directly is opened as given, the files of
  // a folder must stay within where the folder led.
  const CollectedJobs unchecked = collect_send_jobs({shared / "out", shared / "Photos"});
  ASSERT_EQ(unchecked.jobs.size(), 4u);
  EXPECT_EQ(unchecked.jobs[0].within, std::nullopt);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(unchecked.jobs[i].within, place_of(shared / "Photos"));
}

// What a send opens at a file's turn, after the file or a folder on its way
// changed since the jobs were collected: a file saved again goes as it is
// now, anything that leads outside the place is refused.
TEST(OpenSendJob, AFileIsReadAtItsTurnOnlyWhileItLiesWithinItsPlace) {
  const std::string refused = std::string("refused: ") + kLeadsOutside;
  struct Case {
    std::string name;
    std::string given;  // below the temporary folder
    bool checked;       // with the place of "shared", else none
    std::string job;    // the job looked at, below the temporary folder
    std::function<void(const fs::path& r)> meanwhile;
    std::string opened;
  };
  const std::vector<Case> cases = {
      {"left alone", "shared/file.txt", true, "shared/file.txt", [](const fs::path&) {}, "f"},
      {"saved by an editor", "shared/file.txt", true, "shared/file.txt",
       [](const fs::path& r) { save_as_an_editor_does(r / "shared" / "file.txt", "saved"); }, "saved"},
      {"edited in place", "shared/file.txt", true, "shared/file.txt",
       [](const fs::path& r) { write_text(r / "shared" / "file.txt", "edited"); }, "edited"},
      {"a link to a file inside put in its place", "shared/file.txt", true, "shared/file.txt",
       [](const fs::path& r) {
         fs::remove(r / "shared" / "file.txt");
         fs::create_symlink("Photos/a.jpg", r / "shared" / "file.txt");
       },
       "a"},
      {"a link to a file outside put in its place", "shared/file.txt", true, "shared/file.txt",
       [](const fs::path& r) {
         fs::remove(r / "shared" / "file.txt");
         fs::create_symlink("../secret.txt", r / "shared" / "file.txt");
       },
       refused},
      {"a walked file saved by an editor", "shared/Photos", true, "shared/Photos/a.jpg",
       [](const fs::path& r) { save_as_an_editor_does(r / "shared" / "Photos" / "a.jpg", "saved"); },
       "saved"},
      {"a walked file swapped for a link outside", "shared/Photos", true, "shared/Photos/a.jpg",
       [](const fs::path& r) {
         fs::remove(r / "shared" / "Photos" / "a.jpg");
         fs::create_symlink(r / "secret.txt", r / "shared" / "Photos" / "a.jpg");
       },
       refused},
      {"the checked folder swapped for a link outside", "shared/Photos", true, "shared/Photos/a.jpg",
       [](const fs::path& r) {
         fs::rename(r / "shared" / "Photos", r / "Photos-away");
         fs::create_directory_symlink(r / "outside", r / "shared" / "Photos");
       },
       refused},
      {"a subfolder of an unchecked folder swapped for a link outside", "shared/Photos", false,
       "shared/Photos/2024/b.jpg",
       [](const fs::path& r) {
         fs::rename(r / "shared" / "Photos" / "2024", r / "2024-away");
         fs::create_directory_symlink(r / "outside" / "2024", r / "shared" / "Photos" / "2024");
       },
       refused},
      {"a file of an unchecked folder saved by an editor", "shared/Photos", false,
       "shared/Photos/2024/b.jpg",
       [](const fs::path& r) { save_as_an_editor_does(r / "shared" / "Photos" / "2024" / "b.jpg", "saved"); },
       "saved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path r = root.path();
    const fs::path shared = make_shared(r);
    const CollectedJobs got =
        c.checked ? collect_send_jobs({r / c.given}, {place_of(shared)}) : collect_send_jobs({r / c.given});
    ASSERT_TRUE(got.failures.empty());
    auto job = std::find_if(got.jobs.begin(), got.jobs.end(),
                            [&](const SendJob& j) { return j.path == r / c.job; });
    ASSERT_NE(job, got.jobs.end());
    c.meanwhile(r);
    EXPECT_EQ(opened(*job), c.opened);
  }
}

// The check on what was opened, when the file changes between its open and
// the check: a file replaced (an editor's save) or removed since is kept and
// read as it was opened, whether it was offered itself or lies in an offered
// folder; a file outside stays refused, removed or not.
TEST(KeptWithin, AFileReplacedOrRemovedAfterItsOpenIsReadAsOpenedWhereItLay) {
  const std::string refused = std::string("refused: ") + kLeadsOutside;
  struct Case {
    std::string name;
    std::string file;   // opened, below the temporary folder
    std::string place;  // below the temporary folder
    std::function<void(const fs::path& r)> meanwhile;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"offered itself, saved by an editor", "shared/file.txt", "shared/file.txt",
       [](const fs::path& r) { save_as_an_editor_does(r / "shared" / "file.txt", "saved"); }, "f"},
      {"offered itself, removed", "shared/file.txt", "shared/file.txt",
       [](const fs::path& r) { fs::remove(r / "shared" / "file.txt"); }, "f"},
      {"in an offered folder, saved by an editor", "shared/file.txt", "shared",
       [](const fs::path& r) { save_as_an_editor_does(r / "shared" / "file.txt", "saved"); }, "f"},
      {"outside", "secret.txt", "shared", [](const fs::path&) {}, refused},
      {"outside, removed", "secret.txt", "shared", [](const fs::path& r) { fs::remove(r / "secret.txt"); }, refused},
      {"outside, with a name inside the place's name", "shared-more/x.txt", "shared", [](const fs::path&) {}, refused},
      {"outside, named as the place with \" (deleted)\" after it", "shared (deleted)", "shared", [](const fs::path&) {},
       refused},
      {"outside, named as the file offered with \" (deleted)\" after it", "shared/file.txt (deleted)",
       "shared/file.txt", [](const fs::path&) {}, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path r = root.path();
    make_shared(r);
    fs::create_directory(r / "shared-more");
    write_text(r / "shared-more" / "x.txt", "x");
    write_text(r / "shared (deleted)", "x");
    write_text(r / "shared" / "file.txt (deleted)", "x");
    UniqueFd fd(::open((r / c.file).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const std::string place = place_of(r / c.place);
    c.meanwhile(r);
    auto kept = kept_within(std::move(fd), place);
    std::string got;
    if (!kept) {
      got = "refused: " + kept.error().text;
    } else {
      char buf[256];
      for (ssize_t n; (n = ::read(kept->get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, c.want);
  }
}

// A folder, or a folder below it, swapped again and again for a link to a
// folder outside (a rename swap, so that one of the two is always there)
// while sends are collected and their files opened: no folder outside is
// ever listed, and no file from outside is ever opened for sending.
TEST(CollectSendJobs, AFolderSwappedForALinkDuringTheWalkSendsNothingFromOutside) {
  constexpr int kTries = 20000;
  struct Case {
    std::string name;
    std::string swapped;  // below the temporary folder
    bool checked;
  };
  const std::vector<Case> cases = {
      {"the checked folder", "shared", true},
      {"a subfolder of a checked folder", "shared/sub", true},
      {"a subfolder of an unchecked folder", "shared/sub", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path r = root.path();
    // shared/ a.txt, sub/ b.txt; outside/ a.txt, b.txt, sub/ b.txt: every
    // name the walk may meet is also there outside. Each folder outside also
    // holds a name found only there.
    fs::create_directories(r / "shared" / "sub");
    write_text(r / "shared" / "a.txt", "inside");
    write_text(r / "shared" / "sub" / "b.txt", "inside");
    fs::create_directories(r / "outside" / "sub");
    for (const char* name : {"a.txt", "b.txt", "sub/b.txt", "only-outside", "sub/only-outside"})
      write_text(r / "outside" / name, "OUTSIDE");
    const std::string place = place_of(r / "shared");
    const fs::path swapped = r / c.swapped;
    const fs::path link = swapped.native() + "-swap";
    fs::create_directory_symlink(r / "outside", link);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      while (!stop.load()) {
        ASSERT_EQ(::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0)
            << std::strerror(errno);
        swaps.fetch_add(1);
      }
    });
    int inside = 0;
    int from_outside = 0;
    int listed_outside = 0;
    for (int i = 0; i < kTries; ++i) {
      const CollectedJobs got = c.checked ? collect_send_jobs({r / "shared"}, {place})
                                          : collect_send_jobs({r / "shared"});
      for (const SendJob& job : got.jobs) {
        if (job.name == "only-outside") ++listed_outside;
        const std::string content = opened(job);
        if (content == "inside") ++inside;
        if (content == "OUTSIDE") ++from_outside;
      }
    }
    stop.store(true);
    swapper.join();
    EXPECT_EQ(listed_outside, 0) << kTries << " collections, " << swaps.load() << " swaps";
    EXPECT_EQ(from_outside, 0) << kTries << " collections, " << swaps.load() << " swaps";
    EXPECT_GT(inside, 0) << "nothing was ever sent: the race was not run";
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
