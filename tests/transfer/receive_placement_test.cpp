// Where a received file ends up and when: made durable before the sender
// hears of it, never redirected by a folder swapped for a link, moved across
// file systems, and nothing left behind by a receive that ends early.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "engine/receive_files.hpp"
#include "engine/receive_path.hpp"
#include "engine/send_jobs.hpp"
#include "lib/file_io.hpp"
#include "lib/file_read.hpp"
#include "loopback.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using namespace testing;

Answer send_stream(std::uint16_t port, ByteSpan stream) {
  UniqueFd fd = connect_loopback(port);
  EXPECT_TRUE(send_raw(fd.get(), stream));
  return read_answer(fd.get());
}

std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).native());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_all(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while (fd && (n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Records every sync (inode, kind, folder or not) and fails the ones
// `fail_if` picks; restores the system call when it goes.
struct SyncSpy {
  struct Seen {
    ino_t ino;
    SyncKind kind;
    bool folder;
  };
  Locked<std::vector<Seen>> seen;
  std::function<bool(const Seen&)> fail_if;

  SyncSpy() {
    set_sync_hook([this](int fd, SyncKind kind) -> Status {
      struct stat st {};
      ::fstat(fd, &st);
      const Seen s{st.st_ino, kind, S_ISDIR(st.st_mode)};
      seen.lock()->push_back(s);
      if (fail_if && fail_if(s)) return std::unexpected(os_error(EIO));
      return {};
    });
  }
  ~SyncSpy() { set_sync_hook({}); }
  bool saw(ino_t ino, SyncKind kind) {
    auto list = seen.lock();
    return std::any_of(list->begin(), list->end(),
                       [&](const Seen& s) { return s.ino == ino && s.kind == kind; });
  }
};

Header file_header(std::string name, std::optional<std::string> dir = std::nullopt) {
  Header h = stream_header("file");
  h.name = std::move(name);
  h.dir = std::move(dir);
  return h;
}

TEST(ReceivePlacement, FileAndNewFoldersAreSyncedBeforeTheAnswer) {
  Node b("Beta");
  SyncSpy spy;
  const Bytes stream =
      make_stream(*b.keys(), file_header("a.txt", "new/sub"), bytes_of("durable"));
  EXPECT_EQ(send_stream(b.port, stream).byte, 0x01);
  const fs::path file = b.downloads() / "new" / "sub" / "a.txt";
  ASSERT_EQ(read_all(file), "durable");
  EXPECT_TRUE(spy.saw(inode_of(file), SyncKind::Data)) << "the file's data";
  EXPECT_TRUE(spy.saw(inode_of(b.downloads() / "new" / "sub"), SyncKind::Full)) << "its folder";
  EXPECT_TRUE(spy.saw(inode_of(b.downloads() / "new"), SyncKind::Full)) << "a folder made now";
  EXPECT_TRUE(spy.saw(inode_of(b.downloads()), SyncKind::Full)) << "where the first was made";
}

// A sync that fails is a receive that fails: no answer, nothing kept, and
// the sender may try again.
TEST(ReceivePlacement, FailedSyncFailsTheReceive) {
  struct Case {
    const char* what;
    std::function<bool(const SyncSpy::Seen&, ino_t photos)> fail;
  };
  const std::vector<Case> cases = {
      {"the file", [](const SyncSpy::Seen& s, ino_t) { return s.kind == SyncKind::Data; }},
      {"its folder", [](const SyncSpy::Seen& s, ino_t photos) { return s.folder && s.ino == photos; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Node b("Beta");
    fs::create_directories(b.downloads() / "photos");
    const ino_t photos = inode_of(b.downloads() / "photos");
    SyncSpy spy;
    spy.fail_if = [&](const SyncSpy::Seen& s) { return c.fail(s, photos); };
    const Bytes stream =
        make_stream(*b.keys(), file_header("a.jpg", "photos"), bytes_of("not kept"));
    EXPECT_EQ(send_stream(b.port, stream).kind, Answer::Closed);
    EXPECT_TRUE(b.recorder.wait_history(
        "error", "Incoming transfer from 127.0.0.1 failed: Input/output error"));
    EXPECT_EQ(tree(b.downloads()), std::vector<std::string>{"photos"});
    spy.fail_if = {};
    EXPECT_EQ(send_stream(b.port, stream).byte, 0x01) << "the IV was given back";
  }
}

// A process that can write the download folder swaps a subfolder with a
// link to somewhere else, over and over, while files are received into it.
// Every file lands below the download folder or is refused; none outside.
TEST(ReceivePlacement, FolderSwappedForALinkNeverRedirectsAFile) {
  Node b("Beta", kKey, {}, false);
  const fs::path outside = b.tmp / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim.txt") << "ORIGINAL";
  fs::create_directories(b.downloads() / "x");
  fs::create_directory_symlink(outside, b.downloads() / "xl");

  std::atomic<bool> stop{false};
  std::thread racer([&] {
    const std::string x = (b.downloads() / "x").native();
    const std::string xl = (b.downloads() / "xl").native();
    // A short pause between swaps lets a receive see either state; without
    // it the folder's lookups may keep landing on the link.
    while (!stop) {
      ::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, xl.c_str(), RENAME_EXCHANGE);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  int received = 0;
  // 300 receives at least, and on until one lands: on a busy machine a
  // receive can span several swaps and so meet the link every time for a
  // while. A landed receive shows the race was run both ways.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 300 || (received == 0 && std::chrono::steady_clock::now() - started < 60s); ++i) {
    const Bytes stream = make_stream(
        *b.keys(), file_header(i % 2 ? "victim.txt" : "other.txt", "x"), bytes_of("payload"));
    MemorySource source(stream);
    auto header = read_transfer_header(source, now_ms(), kLanMaxAgeMs);
    ASSERT_TRUE(header);
    auto got = receive_transfer_body(*b.engine, *b.keys(), header->header, header->bytes, source,
                                     Route::Lan);
    if (got && *got) {
      ++received;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, kFolderIsLink);
    }
  }
  stop = true;
  racer.join();

  EXPECT_GT(received, 0);
  EXPECT_EQ(tree(outside), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(read_all(outside / "victim.txt"), "ORIGINAL");
  // All that arrived is in the real folder, whichever name it has now.
  const fs::path real = fs::is_symlink(b.downloads() / "x") ? b.downloads() / "xl" : b.downloads() / "x";
  EXPECT_EQ(static_cast<int>(tree(real).size()), received);
}

TEST(ReceivePlacement, SubfolderOnAnotherFileSystemReceives) {
  Node b("Beta");
  const fs::path photos = b.downloads() / "Photos";
  fs::create_directories(photos);
  if (::mount("tmpfs", photos.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (run inside scripts/in-netns)";
  }
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{photos};
  SyncSpy spy;
  for (int round = 0; round < 2; ++round) {
    const Bytes stream =
        make_stream(*b.keys(), file_header("a.jpg", "Photos"), bytes_of("picture"));
    EXPECT_EQ(send_stream(b.port, stream).byte, 0x01);
  }
  EXPECT_EQ(tree(b.downloads()), (std::vector<std::string>{"Photos", "Photos/a (1).jpg", "Photos/a.jpg"}));
  EXPECT_EQ(read_all(photos / "a (1).jpg"), "picture");
  EXPECT_TRUE(spy.saw(inode_of(photos / "a.jpg"), SyncKind::Data)) << "the copy";
  struct stat st {};
  ASSERT_EQ(::stat((photos / "a.jpg").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0444, 0u) << "the kept file's ordinary permissions";
}

// An event callback that throws ends the receive, but the temporary file,
// the reserved space and the IV in flight are all given back.
TEST(ReceivePlacement, ThrowingCallbackLeavesNothingHeld) {
  Node b("Beta");
  b.recorder.set_hook([](const EngineEvent& e) {
    if (std::holds_alternative<events::Progress>(e)) throw std::runtime_error("callback failed");
  });
  const Bytes stream = make_stream(*b.keys(), file_header("a.bin"), Bytes(100000, 4));
  EXPECT_EQ(send_stream(b.port, stream).kind, Answer::Closed);
  ASSERT_TRUE([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (b.engine->active_receives.load() != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }());
  EXPECT_EQ(tree(b.downloads()), std::vector<std::string>{});
  EXPECT_EQ(*b.engine->reserved_download_bytes.lock(), 0u);
  b.recorder.set_hook({});
  EXPECT_EQ(send_stream(b.port, stream).byte, 0x01) << "the IV was given back";
}

// Once the file is in its place or the clip handed to the program, the
// stream is delivered, whatever the program's handlers do afterwards: one
// that throws is logged, the sender hears that it arrived, and the same
// stream sent again is refused instead of saved a second time.
TEST(ReceivePlacement, AHandlerThrowingAfterDeliveryLeavesItDelivered) {
  struct Row {
    std::string why;
    std::string type;
    std::function<bool(const EngineEvent&)> throws_on;
  };
  const Row rows[] = {
      {"file, the final Progress", "file",
       [](const EngineEvent& e) {
         const auto* p = std::get_if<events::Progress>(&e);
         return p && p->finished;
       }},
      {"file, History", "file",
       [](const EngineEvent& e) { return std::holds_alternative<events::History>(e); }},
      {"file, Transfer", "file",
       [](const EngineEvent& e) { return std::holds_alternative<events::Transfer>(e); }},
      {"file, FileReceived", "file",
       [](const EngineEvent& e) { return std::holds_alternative<events::FileReceived>(e); }},
      {"clip, Transfer", "clip",
       [](const EngineEvent& e) { return std::holds_alternative<events::Transfer>(e); }},
      {"clip, ClipReceived", "clip",
       [](const EngineEvent& e) { return std::holds_alternative<events::ClipReceived>(e); }},
  };
  Node b("Beta");
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const std::string stem = "kept-" + std::to_string(n++);
    const std::string name = stem + ".txt";
    std::atomic<int> clips_handed{0};
    b.recorder.set_hook([&](const EngineEvent& e) {
      clips_handed += std::holds_alternative<events::ClipReceived>(e) ? 1 : 0;
      if (row.throws_on(e)) throw std::runtime_error("callback failed");
    });
    const Header header = row.type == "file" ? file_header(name) : stream_header("clip");
    const Bytes stream = make_stream(*b.keys(), header, bytes_of("delivered"));
    const Answer first = send_stream(b.port, stream);
    EXPECT_EQ(first.kind, Answer::Byte);
    EXPECT_EQ(first.byte, 0x01);
    EXPECT_EQ(send_stream(b.port, stream).kind, Answer::Closed) << "the IV is kept";
    b.recorder.set_hook({});
    if (row.type == "file") {
      std::vector<std::string> copies;
      for (const std::string& path : tree(b.downloads()))
        if (path.starts_with(stem)) copies.push_back(path);
      EXPECT_EQ(copies, std::vector<std::string>{name});
    } else {
      EXPECT_EQ(clips_handed.load(), 1);
    }
  }
}

// A file of a folder send is swapped for a link to another of the user's
// files between the walk and its turn: it is not sent.
TEST(ReceivePlacement, WalkedFileSwappedForALinkIsNotSent) {
  Node a("Alpha");
  Node b("Beta");
  pair(a, b);
  const fs::path folder = a.tmp / "share";
  fs::create_directories(folder);
  std::ofstream(folder / "one.txt") << "one";
  std::ofstream(folder / "two.txt") << "two";
  std::ofstream(a.tmp / "secret.key") << "SECRET";
  std::atomic<bool> swapped{false};
  a.recorder.set_hook([&](const EngineEvent& e) {
    const auto* p = std::get_if<events::Progress>(&e);
    if (!p || swapped.exchange(true)) return;
    // The first job is under way: the other one becomes a link.
    const fs::path other = folder / (p->label.find("one.txt") != std::string::npos ? "two.txt" : "one.txt");
    fs::remove(other);
    fs::create_symlink(a.tmp / "secret.key", other);
  });
  const FileSendReport report = send_files_to_peer(*a.engine, {folder}, b.id());
  a.recorder.set_hook({});
  EXPECT_EQ(report.sent_count, 1u);
  EXPECT_EQ(report.failed_count, 1u);
  ASSERT_TRUE(report.first_error);
  EXPECT_TRUE(report.first_error->ends_with(kLeadsOutside)) << *report.first_error;
  for (const auto& name : tree(b.downloads())) {
    if (fs::is_regular_file(b.downloads() / name)) {
      EXPECT_NE(read_all(b.downloads() / name), "SECRET") << name;
    }
  }
}

}  // namespace
}  // namespace brisvane

namespace brisvane {
namespace {

std::uint64_t used_bytes(const fs::path& p) {
  struct statvfs v {};
  EXPECT_EQ(::statvfs(p.c_str(), &v), 0);
  return static_cast<std::uint64_t>(v.f_blocks - v.f_bfree) * v.f_frsize;
}

// The receiving process is killed half-way through a file: neither a named
// partial file nor the space of one is left in the download folder.
TEST(ReceivePlacement, KilledReceiverLeavesNoPartialFile) {
  TempDir base;
  const fs::path downloads = base.path() / "Downloads";
  fs::create_directories(downloads);
  if (::mount("tmpfs", downloads.c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (run inside scripts/in-netns)";
  }
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{downloads};

  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The receiver: an engine with the key, listening until it is killed.
    auto engine = engine_new(base.path() / "data", {});
    (void)update_settings(*engine, [&](Settings& s) { s.download_folder = downloads.native(); });
    (void)set_key_blocking(*engine, kKey);
    UniqueFd listener = listen_loopback();
    const std::uint16_t port = local_port(listener.get()).value_or(0);
    (void)!::write(ports[1], &port, sizeof port);
    tcp_accept_loop(engine, listener.get());
    ::_exit(0);
  }
  ::close(ports[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ports[0]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};

  Node a("Alpha", kKey, {}, false);
  Header h = file_header("half.bin");
  const Bytes stream = make_stream(*a.keys(), h, Bytes(4 * 1048576, 'S'));
  const std::uint64_t before = used_bytes(downloads);
  UniqueFd fd = connect_loopback(port);
  ASSERT_TRUE(send_raw(fd.get(), ByteSpan(stream.data(), stream.size() / 2)));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (used_bytes(downloads) < before + 1048576) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the receiver wrote nothing";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(tree(downloads), std::vector<std::string>{}) << "nothing named while receiving";

  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  reap.pid = -1;
  EXPECT_EQ(tree(downloads), std::vector<std::string>{});
  EXPECT_LT(used_bytes(downloads), before + 1048576) << "the partial file's space is free again";
}

}  // namespace
}  // namespace brisvane
