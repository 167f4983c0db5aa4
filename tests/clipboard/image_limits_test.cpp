// Images that would cost far more than they weigh: refused before libpng or
// the decoder takes memory for them, and written one at a time.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "fake_clipboard.hpp"
#include "images.hpp"
#include "png_codec.hpp"
#include "read_write.hpp"

namespace brisvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeClipboard;

// Runs `body` in a child process and returns its peak resident size in
// bytes, or nothing when the child failed (`body` returned false or died).
std::optional<std::size_t> peak_rss_of(const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

struct Refused {
  const char* name;
  Bytes png;
  PngRefusal kind;
  const char* write_error;
};

TEST(ImageLimits, CostlyImagesAreRefusedWithoutTakingTheirMemory) {
  const std::vector<Refused> cases = {
      // Valid, tiny as a file, 256 MiB as pixels.
      {"8192 x 8192 of one grey", testing::solid_grey_png(8192, 8192), PngRefusal::TooLarge,
       kImageTooLarge},
      // Within the pixel cap (64 MiB), but about 4000 times its file's size.
      {"4096 x 4096 of one grey", testing::solid_grey_png(4096, 4096), PngRefusal::TooLarge,
       kImageTooLarge},
      // 45 bytes whose text chunk declares 512 MiB.
      {"text chunk declaring 512 MiB", testing::lying_chunk_png(0x20000000), PngRefusal::Unreadable,
       kUnreadableImage},
      {"text chunk declaring 2 GiB", testing::lying_chunk_png(0x7fffffff), PngRefusal::Unreadable,
       kUnreadableImage},
      {"image data declaring more than the file", testing::lying_chunk_png(64, "IDAT"),
       PngRefusal::Unreadable, kUnreadableImage},
      // Present in full, but over the limit for a side chunk.
      {"text chunk of 2 MiB", testing::png_with_text_chunk(2 << 20), PngRefusal::Unreadable,
       kUnreadableImage},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.png.size(), std::size_t{3} << 20);
    auto peak = peak_rss_of([&] {
      auto decoded = decode_png(c.png);
      if (decoded || decoded.error().kind != c.kind) return false;
      FakeClipboard clipboard;
      Locked<ClipGuard> guard;
      auto written = write_clipboard(clipboard, guard, [] { return MonoTime{}; }, "image/png", c.png);
      if (written || written.error() != c.write_error || clipboard.writes() != 0) return false;
      clipboard.set({{"image/png", c.png}});
      return !read_clipboard(clipboard, true, [](std::chrono::milliseconds) {});
    });
    ASSERT_TRUE(peak) << "refused for another reason, or the decoder failed";
    EXPECT_LT(*peak, std::size_t{64} << 20);
    std::printf("%s (%zu bytes): peak resident %zu KiB\n", c.name, c.png.size(), *peak / 1024);
    auto shape = inspect_png(c.png);
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error().kind, c.kind);
  }
}

TEST(ImageLimits, ImagesWithinTheLimitsAreDecoded) {
  struct Case {
    const char* name;
    Bytes png;
    std::uint32_t width;
  };
  const std::vector<Case> cases = {
      // Compressed no better than the formats people copy: far below the bound.
      {"patterned 512 x 512", testing::png_of(testing::pattern_image(512, 512)), 512},
      {"one colour 1024 x 1024 as RGBA", testing::png_of(testing::solid_image(1024, 1024)), 1024},
      // As compressed as a file can be, with three bytes a pixel.
      {"one colour 2048 x 2048 as RGB", testing::rgb_png_of(testing::solid_image(2048, 2048)), 2048},
      {"one grey 512 x 512", testing::solid_grey_png(512, 512), 512},
      {"a 64 KiB text chunk", testing::png_with_text_chunk(64 << 10), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_png(c.png);
    ASSERT_TRUE(decoded) << decoded.error().detail;
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->rgba.size(), std::size_t{c.width} * c.width * 4);
  }
  // The grey is expanded to opaque RGBA.
  auto grey = decode_png(testing::solid_grey_png(2, 2));
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->rgba, (Bytes{0x80, 0x80, 0x80, 0xff, 0x80, 0x80, 0x80, 0xff, 0x80, 0x80, 0x80,
                               0xff, 0x80, 0x80, 0x80, 0xff}));
}

TEST(ImageLimits, TwoImageWritesNeverOverlap) {
  // The first write stops inside the clipboard until the second one has
  // armed the guard with its own image (which happens after it decoded), or
  // until a generous deadline. With one write at a time, the second cannot
  // get that far while the first is still writing.
  const Image first = testing::pattern_image(40, 30);
  const Image second = testing::solid_image(40, 30);
  const ClipDigest second_digest = clipboard_image_digest(second).value();
  FakeClipboard clipboard;
  Locked<ClipGuard> guard;
  std::atomic<int> writes{0};
  std::atomic<bool> overlapped{false};
  std::mutex m;
  std::condition_variable cv;
  bool first_inside = false;
  clipboard.on_write([&] {
    if (writes.fetch_add(1) != 0) return;
    {
      std::lock_guard lk(m);
      first_inside = true;
    }
    cv.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < deadline) {
      if (guard.lock()->last_digest == second_digest) {
        overlapped = true;
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const MonoClock clock = [] { return MonoTime{}; };
  std::thread a([&] {
    EXPECT_TRUE(write_clipboard(clipboard, guard, clock, "image/png", testing::png_of(first)));
  });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return first_inside; });
  }
  std::thread b([&] {
    EXPECT_TRUE(write_clipboard(clipboard, guard, clock, "image/png", testing::png_of(second)));
  });
  a.join();
  b.join();
  EXPECT_FALSE(overlapped) << "the second image was decoded while the first was being written";
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(decode_png(*clipboard.offered("image/png")).value(), second);
}

}  // namespace
}  // namespace brisvane
