/*
 * Checks the data-directory lookup, temporary-file naming, atomic file replacement and the
 * millisecond clock. SavedEnv snapshots the three variables the lookup reads and restores them on
 * destruction, so each test may rewrite them freely. The AtomicWrite fixture gives each test a
 * fresh folder under /tmp with the umask cleared, and offers readers for content, sorted listings
 * and permission bits. Syncs are observed or made to fail through set_sync_hook, and content
 * writes are made to fail with FailingFileWrites, so the durability and cleanup paths run without
 * a real disk fault.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>
#include <algorithm>
#include <string>

#include "lib/file_io.hpp"
#include "paths.hpp"
#include "support/failing_writes.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// Saves the variables the data directory depends on and puts them back.
class SavedEnv {
 public:
  // Records each variable as present with its value or as absent, since unset and empty are
  // separate cases for the lookup.
  SavedEnv() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  // Unsets variables that were absent at construction instead of leaving them empty.
  ~SavedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  // Applies one row's environment; nullopt means unset rather than empty.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"BRISVANE_DATA_DIR", "XDG_CONFIG_HOME", "HOME"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(DataDir, FollowsTheEnvironment) {
  SavedEnv saved;
  using Opt = std::optional<std::string>;
  struct Case {
    const char* what;
    Opt data_dir;
    Opt xdg;
    Opt home;
    fs::path want;
  };
  // Precedence checked: BRISVANE_DATA_DIR wins and is returned as given, even when relative,
  // slash-terminated or empty. Otherwise a non-empty XDG_CONFIG_HOME gets Brisvane appended, and
  // otherwise HOME/.config/Brisvane is used. An empty XDG_CONFIG_HOME counts as absent, unlike an
  // empty override.
  const Case cases[] = {
      {"override used unchanged", "/srv/bv", "/x", "/h", "/srv/bv"},
      {"override not made absolute", "rel/dir", std::nullopt, "/h", "rel/dir"},
      {"override keeps a trailing slash", "/srv/bv/", std::nullopt, "/h", "/srv/bv/"},
      {"empty override: the current folder", "", "/x", "/h", ""},
      {"XDG config folder", std::nullopt, "/cfg", "/h", "/cfg/Brisvane"},
      {"empty XDG: home config", std::nullopt, "", "/home/u", "/home/u/.config/Brisvane"},
      {"no XDG: home config", std::nullopt, std::nullopt, "/home/u", "/home/u/.config/Brisvane"},
  };
  for (const auto& c : cases) {
    // All three variables are set on every row, so no value carries over from the previous row.
    SavedEnv::set("BRISVANE_DATA_DIR", c.data_dir);
    SavedEnv::set("XDG_CONFIG_HOME", c.xdg);
    SavedEnv::set("HOME", c.home);
    EXPECT_EQ(locate_data_dir().native(), c.want.native()) << c.what;
  }
  // The empty override names the current folder: a store's path is then the
  // bare file name.
  SavedEnv::set("BRISVANE_DATA_DIR", std::string());
  EXPECT_EQ((locate_data_dir() / "settings.json").native(), "settings.json");
}

TEST(DataDir, WithoutHomeVariableUsesTheAccountHomeOrTheCurrentFolder) {
  SavedEnv saved;
  ::unsetenv("BRISVANE_DATA_DIR");
  ::unsetenv("XDG_CONFIG_HOME");
  passwd* pw = getpwuid(getuid());
  // The expected path comes from the account's entry in the password database, or ./Brisvane when
  // that has no home. The test therefore holds for accounts with or without a home folder.
  fs::path want = (pw && pw->pw_dir && *pw->pw_dir)
                      ? fs::path(pw->pw_dir) / ".config" / "Brisvane"
                      : fs::path(".") / "Brisvane";
  // Both an unset and an empty HOME must reach that fallback.
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SavedEnv::set("HOME", home);
    EXPECT_EQ(locate_data_dir(), want);
  }
}

TEST(DataDir, ComputedAfreshOnEveryCall) {
  SavedEnv saved;
  ::setenv("BRISVANE_DATA_DIR", "/one", 1);
  // Changing the variable between calls must change the result, so the lookup cannot cache its
  // answer.
  EXPECT_EQ(locate_data_dir(), fs::path("/one"));
  ::setenv("BRISVANE_DATA_DIR", "/two", 1);
  EXPECT_EQ(locate_data_dir(), fs::path("/two"));
}

// The temporary's name is short and of one length whatever the target's
// name, so every name the file system takes can be written; it lies in the
// target's folder, where the rename needs it.
TEST(TempSibling, FixedLengthNameInTheTargetsFolder) {
  const std::string long_name(255, 'n');
  const fs::path targets[] = {"settings.json", "/data/history.json", "X.tmp", ".hidden", "dir.d/name",
                              "/d/" + long_name, "s"};
  // The expected length is the prefix, 16 hex digits and the suffix, as in the worked name at the
  // end of this test.
  const std::size_t length = std::string(".brisvane-0123456789abcdef.tmp").size();
  for (const fs::path& target : targets) {
    // 0, 7 and the all-ones value span the smallest to the largest unique number; all must produce
    // the same width.
    for (std::uint64_t unique : {std::uint64_t{0}, std::uint64_t{7}, ~std::uint64_t{0}}) {
      const fs::path tmp = temp_sibling(target, unique);
      EXPECT_EQ(tmp.parent_path(), target.parent_path()) << target;
      EXPECT_EQ(tmp.filename().string().size(), length) << tmp;
      EXPECT_TRUE(tmp.filename().string().starts_with(".brisvane-")) << tmp;
      EXPECT_TRUE(tmp.filename().string().ends_with(".tmp")) << tmp;
    }
    EXPECT_NE(temp_sibling(target, 7), temp_sibling(target, 8)) << target;
  }
  // The unique value 0xabc is written as 16 lowercase hex digits padded with zeros.
  EXPECT_EQ(temp_sibling("/d/settings.json", 0xabc), fs::path("/d/.brisvane-0000000000000abc.tmp"));
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bv-paths-XXXXXX";
    // mkdtemp replaces the X's and creates the folder, giving each test its own root.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    old_umask_ = ::umask(0);  // modes must come from the code, not the umask
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing during teardown.
    fs::remove_all(root_, ec);
  }

  static std::string read(const fs::path& p) {
    std::string out;
    // Uses raw open and read so a missing file gives a marker string instead of an exception.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }
  // The names in a folder, sorted.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st{};
    // All ones marks a failed stat; it can never equal an expected mode, because real results are
    // masked to 07777.
    if (::stat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
    return st.st_mode & 07777;
  }

  fs::path root_;
  mode_t old_umask_ = 0;
};

TEST_F(AtomicWrite, CreatesTheMissingFolderChainPrivately) {
  fs::path target = root_ / "a" / "b" / "c" / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("{\"k\":1}")).has_value());
  EXPECT_EQ(read(target), "{\"k\":1}");
  // With the umask at 0, the 0600 on the file and the 0700 on each created folder must come from
  // write_file_atomic itself.
  EXPECT_EQ(mode_of(target), 0600u);
  for (const fs::path& dir : {root_ / "a", root_ / "a" / "b", root_ / "a" / "b" / "c"}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  EXPECT_EQ(names_in(root_ / "a" / "b" / "c"), std::vector<std::string>{"settings.json"});
}

// The new content, its name and every folder made on the way are synced:
// the file before the rename, the folders after.
TEST_F(AtomicWrite, SyncsTheFileAndEveryFolderItChanged) {
  struct Seen {
    ino_t ino;
    SyncKind kind;
  };
  std::vector<Seen> seen;
  std::mutex lock;
  // Replaces the real sync. It records each descriptor's inode and sync kind under a mutex and
  // reports success.
  set_sync_hook([&](int fd, SyncKind kind) -> Status {
    struct stat st{};
    ::fstat(fd, &st);
    std::lock_guard lk(lock);
    seen.push_back({st.st_ino, kind});
    return {};
  });
  struct Restore {
    // Clears the hook even when an assertion returns early, so later tests use the real sync.
    ~Restore() { set_sync_hook({}); }
  } restore;
  const fs::path target = root_ / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("{}")).has_value());
  auto synced = [&](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    std::lock_guard lk(lock);
    // Matching by inode lets the file synced under its temporary name be recognised after the
    // rename; only Full syncs count.
    return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
      return s.ino == st.st_ino && s.kind == SyncKind::Full;
    });
  };
  EXPECT_TRUE(synced(target)) << "the content (same inode as the temporary file)";
  EXPECT_TRUE(synced(root_ / "a" / "b")) << "the folder of the new name";
  EXPECT_TRUE(synced(root_ / "a")) << "where b was made";
  EXPECT_TRUE(synced(root_)) << "where a was made";

  // A failed folder sync is a failed write.
  set_sync_hook([](int fd, SyncKind) -> Status {
    struct stat st{};
    ::fstat(fd, &st);
    // Fails only for directories, so the file sync succeeds and the reported error can only come
    // from a folder sync.
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EIO));
    return {};
  });
  auto failed = write_file_atomic(target, std::string_view("{\"k\":2}"));
  ASSERT_FALSE(failed);
  // The message must carry the system's description of EIO, so the hook's error reaches the
  // caller.
  EXPECT_NE(failed.error().text.find("Input/output error"), std::string::npos) << failed.error().text;
}

TEST_F(AtomicWrite, ReplacesAnExistingTarget) {
  fs::path target = root_ / "history.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("old content, longer")).has_value());
  ASSERT_TRUE(write_file_atomic(target, std::string_view("new")).has_value());
  EXPECT_EQ(read(target), "new");
  ASSERT_TRUE(write_file_atomic(target, std::string_view("")).has_value());
  EXPECT_EQ(read(target), "");
  EXPECT_TRUE(fs::exists(target));

  // Just over 3 MiB of bytes from i*7 cut to a char includes zeros, so the content must be written
  // whole and not stop at a null.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(write_file_atomic(target, big).has_value());
  EXPECT_EQ(read(target), big);
  // A single entry remains, so none of the four writes left a temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(AtomicWrite, FailedWriteKeepsTheOldTargetAndTheNextWriteRecovers) {
  fs::path target = root_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("old")).has_value());

  // The content cannot be written (as on a full disk): the target stays and
  // the temporary is removed.
  {
    // The write failure lasts only for this block. The error must name the operation and the
    // target path.
    testing::FailingFileWrites full;
    auto r = write_file_atomic(target, std::string_view("new"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text.find("write " + target.string() + ": "), std::string::npos) << r.error().text;
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"settings.json"});

  // A file or folder left under the name an older version used is neither
  // needed nor touched.
  fs::create_directory(root_ / "settings.tmp");
  ASSERT_TRUE(write_file_atomic(target, std::string_view("new")).has_value());
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  // settings.tmp survives untouched, showing that temporaries use the .brisvane- names rather than
  // the target's name with .tmp.
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"settings.json", "settings.tmp"}));
}

TEST_F(AtomicWrite, FailedRenameRemovesItsTemporary) {
  // A non-empty folder cannot be replaced by a file.
  fs::path target = root_ / "relay-seen.json";
  // The entry inside makes the folder non-empty, so the rename fails; the folder and its content
  // must remain, with no temporary left.
  fs::create_directories(target / "inside");
  auto r = write_file_atomic(target, std::string_view("content"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"relay-seen.json"});
}

// Each target has its own temporaries: names that share a stem (one of them
// ending in ".tmp") both keep their content.
TEST_F(AtomicWrite, TargetsWhoseNamesShareAStemKeepTheirOwnContent) {
  // X.tmp is X with .tmp appended, and X.tmp.tmp is X.tmp with it appended. Each must still hold
  // its own content, with no extra file in the folder.
  const std::vector<std::string> names = {"X.tmp", "X.y", "X", "X.tmp.tmp", "settings.json", "settings"};
  for (const std::string& name : names) {
    ASSERT_TRUE(write_file_atomic(root_ / name, name + " content").has_value()) << name;
  }
  for (const std::string& name : names) EXPECT_EQ(read(root_ / name), name + " content") << name;
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names_in(root_), sorted);
}

// Names up to the file system's limit of 255 bytes are written, whatever
// characters they are made of; the folder then holds the target alone.
TEST_F(AtomicWrite, TargetNamesUpToTheLongestTheFileSystemTakes) {
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes
  struct Case {
    const char* what;
    std::string name;
  };
  // 62 four-byte characters take 248 bytes; zz brings that to 250 and abc.tmp to 255, the limit.
  // 60 characters take 240 bytes, and " (2)" adds 4 for 244.
  const Case cases[] = {
      {"255 bytes of ASCII", std::string(255, 'a')},
      {"250 bytes of 4-byte characters", repeat(emoji, 62) + "zz"},
      {"255 bytes of 4-byte characters ending in .tmp", repeat(emoji, 62) + "abc.tmp"},
      {"244 bytes: 60 4-byte characters and a number", repeat(emoji, 60) + " (2)"},
  };
  for (const Case& c : cases) {
    ASSERT_LE(c.name.size(), 255u) << c.what;
    const fs::path dir = root_ / "d";
    const fs::path target = dir / c.name;
    // Writing twice covers both creating the target and replacing it.
    for (const char* content : {"first", "second"}) {
      auto written = write_file_atomic(target, std::string_view(content));
      EXPECT_TRUE(written.has_value()) << c.what << ": " << written.error().text;
    }
    EXPECT_EQ(read(target), "second") << c.what;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{c.name}) << c.what;
    // Removing the folder makes each row start from nothing, so the first write always creates it.
    fs::remove_all(dir);
  }
}

// Writes of one target from several threads never share a temporary: every
// write succeeds and the target ends as one of them, whole.
TEST_F(AtomicWrite, ConcurrentWritesOfOneTargetNeverMix) {
  const fs::path target = root_ / "history.json";
  constexpr int kThreads = 6;
  constexpr int kWrites = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        // Thread t writes only its own letter, with lengths from 1000+997t to 1000+997t+39.
        // Because the step of 997 exceeds 40 writes, the ranges never overlap and the final length
        // identifies the thread; for thread 1 that is 1997 to 2036.
        const std::string content(1000 + 997 * t + i, static_cast<char>('a' + t));
        if (!write_file_atomic(target, content)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  const std::string got = read(target);
  ASSERT_FALSE(got.empty());
  // The first byte names the thread. Content of one letter within that thread's length range shows
  // the file is one whole write, not a mix.
  const int t = got[0] - 'a';
  ASSERT_GE(t, 0);
  ASSERT_LT(t, kThreads);
  EXPECT_EQ(got, std::string(got.size(), got[0]));
  EXPECT_GE(got.size(), std::size_t(1000 + 997 * t));
  EXPECT_LT(got.size(), std::size_t(1000 + 997 * t + kWrites));
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"history.json"});
}

TEST_F(AtomicWrite, ParentThatIsAFileFailsCleanly) {
  fs::path file = root_ / "plain";
  ASSERT_TRUE(write_file_atomic(file, std::string_view("keep")).has_value());
  // A file directly under a plain file and a deeper chain under it must both fail with a message.
  // The file and the root listing must stay unchanged.
  for (const fs::path& target : {file / "settings.json", file / "x" / "y" / "settings.json"}) {
    auto r = write_file_atomic(target, std::string_view("new"));
    ASSERT_FALSE(r.has_value()) << target;
    EXPECT_FALSE(r.error().text.empty());
  }
  EXPECT_EQ(read(file), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(AtomicWrite, BareFileNameGoesToTheCurrentFolder) {
  fs::path old_cwd = fs::current_path();
  fs::current_path(root_);
  auto r = write_file_atomic("settings.json", std::string_view("here"));
  // The old folder is restored before any assertion, so a failure cannot leave later tests running
  // inside root_.
  fs::current_path(old_cwd);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(read(root_ / "settings.json"), "here");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"settings.json"});
}

TEST(Clock, NowMsIsTheSystemTimeInMilliseconds) {
  auto system_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  std::uint64_t before = system_ms();
  std::uint64_t now = now_ms();
  std::uint64_t after = system_ms();
  // Allows one second on each side of the surrounding system-clock reads.
  EXPECT_GE(now + 1000, before);
  EXPECT_LE(now, after + 1000);
  // Milliseconds, not seconds or microseconds: after 2020 and before 2100.
  EXPECT_GT(now, 1577836800000ull);
  EXPECT_LT(now, 4102444800000ull);
}

TEST(Clock, EpochMillisecondsTruncateAndStopAtZero) {
  struct Case {
    timespec ts;
    std::uint64_t want;
  };
  // Nanoseconds truncate to whole milliseconds: 1 s and 2999999 ns gives 1000 + 2 = 1002. Any time
  // before the epoch gives 0 instead of a wrapped unsigned value.
  const Case cases[] = {
      {{0, 0}, 0},
      {{0, 999999}, 0},
      {{0, 1000000}, 1},
      {{1, 2999999}, 1002},
      {{1700000000, 123456789}, 1700000000123ull},
      {{-1, 500000000}, 0},  // half a second before the epoch
      {{-86400 * 365, 0}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(epoch_ms(c.ts), c.want) << c.ts.tv_sec << " s " << c.ts.tv_nsec << " ns";
}

}  // namespace
}  // namespace brisvane
