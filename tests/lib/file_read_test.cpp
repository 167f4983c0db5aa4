// Reading whole store files: what is not a regular file is refused at once,
// never waited on.
#include "lib/file_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_bytes;

TEST(ReadWholeFile, RegularFilesAndWhatIsRefused) {
  TempDir dir;
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_bytes(dir / "big", big);
  write_bytes(dir / "empty", "");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  fs::create_symlink("big", dir / "link");

  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: refused
    std::optional<IoKind> kind;
  } cases[] = {
      {"big", big, std::nullopt},
      {"empty", std::string(), std::nullopt},
      {"link", big, std::nullopt},  // a link to a regular file is read
      {"missing", std::nullopt, IoKind::NotFound},
      {"folder", std::nullopt, IoKind::IsADirectory},
      {"fifo", std::nullopt, std::nullopt},
      {"sock", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Off the test's thread, so that a read that blocks fails the test
    // instead of hanging it.
    auto read = std::async(std::launch::async, [&] { return read_whole_file(dir / c.name); });
    if (read.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the read blocked";
      // Give a FIFO reader its end of file so that the thread can finish.
      int w = ::open((dir / c.name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
      continue;
    }
    auto got = read.get();
    if (c.content) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
      EXPECT_EQ(*got, *c.content) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_FALSE(got.error().text.empty()) << c.name;
      if (c.kind) {
        EXPECT_EQ(got.error().kind, *c.kind) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace brisvane
