// Images that would cost far more than they weigh: refused before libpng or
// the decoder takes memory for them, and written one at a time.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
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
// The child starts with the parent's resident pages. Its large allocations
// are fresh mappings, so none of them hides in heap memory the parent freed
// (which is resident already) and every one is seen.
std::optional<std::size_t> peak_rss_of(const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// ThreadSanitizer keeps shadow memory beside every page the program touches,
// several times its size, and the peak resident size counts it: there the
// memory bounds say nothing about the program, and only the rest is checked.
#ifdef __SANITIZE_THREAD__
constexpr bool kMemoryIsMeasured = false;
#else
constexpr bool kMemoryIsMeasured = true;
#endif

// Peak resident size of a child that does nothing: the test program as it
// is, against which a child's growth is measured.
std::size_t idle_peak() {
  return peak_rss_of([] { return true; }).value();
}

struct Refused {
  const char* name;
  Bytes png;
  PngRefusal kind;
  const char* write_error;
  // Copied here, it is still sent: only its RGBA re-encoding leaves, and
  // that is in proportion to its pixels.
  bool sent_when_copied = false;
};

TEST(ImageLimits, CostlyImagesAreRefusedWithoutTakingTheirMemory) {
  const std::vector<Refused> cases = {
      // Valid, tiny as a file, 256 MiB as pixels.
      {"8192 x 8192 of one grey", testing::solid_grey_png(8192, 8192), PngRefusal::TooLarge,
       kImageTooLarge},
      // Within the pixel cap (64 MiB), but about 4000 times its file's size.
      {"4096 x 4096 of one grey", testing::solid_grey_png(4096, 4096), PngRefusal::TooLarge,
       kImageTooLarge, true},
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
      // 1 x 2,200,000 with 16 rows of data: its pixels alone would take
      // 8.8 MB and a table of row pointers twice that.
      {"1 x 2,200,000 grey", testing::data_png("row_table_twice_the_pixels.png"),
       PngRefusal::TooLarge, kImageTooLarge},
      // Valid, but taller than any PNG libpng writes: decoded, it could
      // never be encoded again.
      {"1 x 1,000,001 grey", testing::data_png("encoder_refuses_over_1000000_rows.png"),
       PngRefusal::TooLarge, kImageTooLarge},
      {"2^31 x 2^31 grey", testing::data_png("proportion_product_wraps_without_cap.png"),
       PngRefusal::TooLarge, kImageTooLarge},
      // One pixel over the cap, in a file large enough for the proportion
      // rule.
      {"4051 x 8283 declared", testing::declared_size_png(4051, 8283, 80000), PngRefusal::TooLarge,
       kImageTooLarge},
  };
  const std::size_t idle = idle_peak();
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.png.empty());
    ASSERT_LT(c.png.size(), std::size_t{3} << 20);
    auto peak = peak_rss_of([&] {
      auto decoded = decode_png(c.png);
      if (decoded || decoded.error().kind != c.kind) return false;
      FakeClipboard clipboard;
      Locked<ClipGuard> guard;
      auto written = write_clipboard(clipboard, guard, [] { return MonoTime{}; }, "image/png", c.png);
      if (written || written.error() != c.write_error || clipboard.writes() != 0) return false;
      if (c.sent_when_copied) return true;
      // Copied here, it is refused for the same reason before it is sent.
      clipboard.set({{"image/png", c.png}});
      auto read = read_clipboard(clipboard, true, [](std::chrono::milliseconds) {});
      return !read && read.error().why == (c.kind == PngRefusal::TooLarge ? NoClip::ImageTooLarge
                                                                            : NoClip::Nothing);
    });
    ASSERT_TRUE(peak) << "refused for another reason, or the decoder failed";
    // The file's own bytes are copied a few times on the way (the clipboard
    // holds them, a read takes them); beyond that, nothing near its pixels.
    if (kMemoryIsMeasured) {
      EXPECT_LT(*peak, idle + (std::size_t{10} << 20) + 4 * c.png.size());
    }
    std::printf("%s (%zu bytes): peak resident %zu KiB, %zu KiB above an idle child\n", c.name,
                c.png.size(), *peak / 1024, (*peak - std::min(*peak, idle)) / 1024);
    auto shape = inspect_png(c.png);
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error().kind, c.kind);
  }
}

TEST(ImageLimits, LargeImagesTakeTheirPixelsAndLittleElse) {
  struct Case {
    const char* name;
    Bytes png;
    std::uint32_t width;
    std::uint32_t height;
  };
  // 200 compressed text chunks of about 1 KB, each as much text as a chunk
  // may hold once inflated: kept by the decoder, they would take 200 MiB.
  const Bytes text = testing::ztxt_body(kMaxPngSideChunkBytes - 16);
  const auto behind_text = [&](const Bytes& png) {
    return testing::with_chunks_after_header(png, "zTXt", text, 200);
  };
  const std::vector<Case> cases = {
      {"an 8K screen, 7680 x 4320", testing::gradient_png(7680, 4320), 7680, 4320},
      // As tall as an image may be: its pixels are 4 MB, a table of row
      // pointers would be 8 MB.
      {"1 x 1,000,000 grey", testing::solid_grey_png(1, 1000000), 1, 1000000},
      {"1 x 1 grey behind 200 zTXt chunks", behind_text(testing::solid_grey_png(1, 1)), 1, 1},
      {"8192 x 4096 behind 200 zTXt chunks", behind_text(testing::gradient_png(8192, 4096)), 8192,
       4096},
  };
  const std::size_t idle = idle_peak();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t pixels = std::size_t{c.width} * c.height * 4;
    auto peak = peak_rss_of([&] {
      auto decoded = decode_png(c.png);
      if (!decoded || decoded->width != c.width || decoded->height != c.height) return false;
      // A few pixels, against what the file was made of.
      for (std::uint32_t y : {0u, c.height / 2, c.height - 1}) {
        for (std::uint32_t x : {0u, c.width / 3, c.width - 1}) {
          const std::uint8_t* px = decoded->rgba.data() + (std::size_t{y} * c.width + x) * 4;
          const auto rgb = c.width == 1 ? std::array<std::uint8_t, 3>{0x80, 0x80, 0x80}
                                        : testing::gradient_pixel(x, y);
          if (!std::equal(rgb.begin(), rgb.end(), px) || px[3] != 0xff) return false;
        }
      }
      return true;
    });
    ASSERT_TRUE(peak) << "not decoded, or not to the pixels it holds";
    const std::size_t growth = *peak - std::min(*peak, idle);
    std::printf("%s (%zu bytes): pixels %zu KiB, peak resident %zu KiB above an idle child\n",
                c.name, c.png.size(), pixels / 1024, growth / 1024);
    if (kMemoryIsMeasured) {
      EXPECT_LT(growth, pixels + pixels / 4 + (std::size_t{4} << 20));
    }
  }
}

TEST(ImageLimits, SidesAndPixelsUpToTheLimitsPassAndOneMoreDoesNot) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    bool passes;
  };
  // Files padded to pass the proportion rule, so that the shape decides.
  const std::vector<Case> cases = {
      {8192, 4096, true},    // exactly the cap
      {7680, 4320, true},    // an 8K screen
      {4051, 8283, false},   // one pixel over
      {1000000, 1, true},    // as wide as libpng writes
      {1, 1000000, true},
      {1000001, 1, false},
      {1, 1000001, false},
      {1000001, 33, false},  // within the pixel cap, but too wide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const Bytes png = testing::declared_size_png(c.width, c.height, 80000);
    auto shape = inspect_png(png);
    ASSERT_EQ(shape.has_value(), c.passes);
    if (!c.passes) {
      EXPECT_EQ(shape.error().kind, PngRefusal::TooLarge);
    }
  }
  // Whatever cap a caller passes, the proportion rule holds: 2^31 x 2^31
  // pixels times four would wrap to 0 in 64 bits.
  auto wraps = inspect_png(testing::data_png("proportion_product_wraps_without_cap.png"),
                           std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(wraps);
  EXPECT_EQ(wraps.error().kind, PngRefusal::TooLarge);
  auto huge = inspect_png(testing::declared_size_png(65536, 65536, 80000),
                          std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, PngRefusal::TooLarge);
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
  // An interlaced image is read in all its passes. Odd sides leave some
  // passes with partial rows.
  const Image picture = testing::pattern_image(37, 23);
  const Bytes interlaced = testing::interlaced_png_of(picture);
  ASSERT_EQ(interlaced[8 + 8 + 12], 1) << "not interlaced";
  EXPECT_EQ(decode_png(interlaced).value(), picture);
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
