// Reading the clipboard as a clip and writing clips to it, against the fake.
#include "read_write.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "alloc_tracker.hpp"
#include "fake_clipboard.hpp"
#include "images.hpp"
#include "png_codec.hpp"

namespace brisvane {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::FakeClipboard;
using testing::text_of;

// Stands in for a real sleep: each requested pause is only recorded, so a test can count retries
// and check their lengths without waiting.
struct Sleeps {
  std::vector<std::chrono::milliseconds> pauses;
  // The returned function captures `this`, so the Sleeps must outlive every call to it; read()
  // keeps its Sleeps alive for the whole read_clipboard call.
  SleepFn fn() {
    return [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
};

// Reads with the image switch on by default and throws the recorded pauses away, for tests that
// only care about the result.
ReadResult read(FakeClipboard& clipboard, bool images = true) {
  Sleeps sleeps;
  return read_clipboard(clipboard, images, sleeps.fn());
}

// --- Reading text -----------------------------------------------------------------

TEST(ReadClipboard, TextUpToTheLimitIsReadAndOneByteMoreIsNot) {
  FakeClipboard clipboard;
  // Exactly kMaxClipBytes of text is at the limit and still read; its digest is text_digest of the
  // same string.
  std::string text(kMaxClipBytes, 'x');
  clipboard.set_text(text);
  auto clip = read(clipboard);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->clip.mime, "text/plain");
  EXPECT_EQ(clip->clip.data.size(), kMaxClipBytes);
  EXPECT_EQ(clip->digest, text_digest(text));

  // One byte more, kMaxClipBytes + 1, and the whole answer is refused.
  text.push_back('x');
  clipboard.set_text(text);
  EXPECT_FALSE(read(clipboard));

  // The owner's answer is judged by its size before anything is taken from
  // it: a short text before a NUL, or a small image before padding, in an
  // answer over the limit gives nothing.
  std::string padded = "short";
  padded.push_back('\0');
  // "short", a NUL, then 'x' up to kMaxClipBytes + 1 bytes: cut at the NUL it would be five bytes,
  // yet the answer's full size already refuses it.
  padded.resize(kMaxClipBytes + 1, 'x');
  clipboard.set_text(padded);
  EXPECT_FALSE(read(clipboard));
  Bytes png = testing::png_of(testing::solid_image(2, 2));
  // A valid 2 x 2 PNG followed by zeros up to kMaxClipBytes + 1 bytes is refused in the same way.
  png.resize(kMaxClipBytes + 1, 0);
  clipboard.set({{"image/png", png}});
  EXPECT_FALSE(read(clipboard));
  // Dropping one trailing zero leaves exactly kMaxClipBytes, which is read, so it is the size and
  // not the padding that decides.
  png.resize(kMaxClipBytes, 0);
  clipboard.set({{"image/png", png}});
  EXPECT_TRUE(read(clipboard)) << "a control: trailing bytes alone do not refuse it";
}

// Invalid bytes become U+FFFD (EF BF BD), STRING is taken as Latin-1 (0xE9 becomes C3 A9), and a
// text that is empty once cut at its first NUL gives no clip.
TEST(ReadClipboard, TextIsCutAtItsFirstNulAndMadeValidUtf8) {
  struct Case {
    std::string target;
    std::string raw;
    std::optional<std::string> expected;  // nothing: no clip
  };
  const std::vector<Case> cases = {
      {"UTF8_STRING", std::string("abc\0def", 7), "abc"},
      {"UTF8_STRING", std::string("\0abc", 4), std::nullopt},
      {"UTF8_STRING",
       "a\xff"
       "b\xc3",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
      {"UTF8_STRING", "line1\r\nline2", "line1\r\nline2"},  // read as is
      {"STRING", "caf\xe9", "caf\xc3\xa9"},                 // Latin-1
      {"text/plain;charset=utf-8", "\xe2\x82\xac", "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + ": " + c.raw);
    FakeClipboard clipboard;
    clipboard.set({{c.target, bytes_of(c.raw)}});
    auto clip = read(clipboard);
    // Presence is compared first, so a case with no expected clip never reaches the dereference of
    // `expected` below.
    ASSERT_EQ(clip.has_value(), c.expected.has_value());
    if (!clip) continue;
    EXPECT_EQ(text_of(clip->clip.data), *c.expected);
    EXPECT_EQ(clip->digest, text_digest(*c.expected));
  }
}

TEST(ReadClipboard, PrefersUtf8AndFallsBackWhenTheOwnerRefusesAForm) {
  FakeClipboard clipboard;
  // STRING is listed first, but UTF8_STRING is still chosen.
  clipboard.set({{"STRING", bytes_of("latin")}, {"UTF8_STRING", bytes_of("utf8")}});
  EXPECT_EQ(text_of(read(clipboard)->clip.data), "utf8");

  // Once the owner refuses UTF8_STRING, the same read falls back to STRING.
  clipboard.fail_reads_of("UTF8_STRING", AccessFailure::Refused);
  EXPECT_EQ(text_of(read(clipboard)->clip.data), "latin");
}

TEST(ReadClipboard, PrivateMarkersHideEverythingAndMatchExactly) {
  // Each marker, offered next to ordinary text, hides the text as well.
  for (auto marker : kPrivateMarkers) {
    SCOPED_TRACE(std::string(marker));
    FakeClipboard clipboard;
    clipboard.set({{"UTF8_STRING", bytes_of("secret")}, {std::string(marker), bytes_of("secret")}});
    EXPECT_FALSE(read(clipboard));
    // The marker is found from the target list alone, before any content is asked for.
    EXPECT_TRUE(clipboard.reads().empty()) << "no content is even requested";
  }
  // Only the exact names count.
  for (std::string near : {"X-KDE-passwordManagerHint", "x-kde-passwordManagerHint2",
                           "org.nspasteboard.concealedtype"}) {
    // These names come close to markers, differing by case or by a trailing character, and the
    // text is read as usual.
    FakeClipboard clipboard;
    clipboard.set({{"UTF8_STRING", bytes_of("shared")}, {near, bytes_of("1")}});
    auto clip = read(clipboard);
    ASSERT_TRUE(clip) << near;
    EXPECT_EQ(text_of(clip->clip.data), "shared");
  }
}

TEST(ReadClipboard, TheFirstContentIsReadInTheExchangeThatListsTheTargets) {
  // picks() is expected to hold one entry, the target chosen in the exchange that lists targets,
  // or an empty string when none is chosen; reads() must then hold only that target.
  const Bytes png = testing::png_of(testing::pattern_image(2, 2));
  struct Case {
    const char* name;
    FakeClipboard::Offers offers;
    bool images;
    std::string picked;  // "" for none
    std::vector<std::string> reads;
  };
  // An image listed first still loses to STRING, an image without the switch is never requested,
  // and a marker or an empty offer picks nothing.
  const std::vector<Case> cases = {
      {"utf8 first", {{"STRING", bytes_of("l")}, {"UTF8_STRING", bytes_of("u")}}, true,
       "UTF8_STRING", {"UTF8_STRING"}},
      {"text before image", {{"image/png", png}, {"STRING", bytes_of("l")}}, true, "STRING",
       {"STRING"}},
      {"image with the switch", {{"image/x-png", png}}, true, "image/x-png", {"image/x-png"}},
      {"image without the switch", {{"image/png", png}}, false, "", {}},
      {"marker", {{"UTF8_STRING", bytes_of("s")}, {"x-kde-passwordManagerHint", bytes_of("1")}},
       true, "", {}},
      {"nothing offered", {}, true, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClipboard clipboard;
    clipboard.set(c.offers);
    (void)read(clipboard, c.images);
    EXPECT_EQ(clipboard.picks(), std::vector<std::string>{c.picked});
    EXPECT_EQ(clipboard.reads(), c.reads) << "no second request for the same content";
  }
}

// --- Reading images -----------------------------------------------------------------

TEST(ReadClipboard, TextWinsOverAnImageAndImagesNeedTheSwitch) {
  const Image image = testing::pattern_image(5, 3);
  FakeClipboard both;
  // When text and an image are both offered, the text is taken.
  both.set({{"image/png", testing::png_of(image)}, {"UTF8_STRING", bytes_of("caption")}});
  auto clip = read(both, true);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->clip.mime, "text/plain");

  FakeClipboard only_image;
  // The image is offered as an RGB file, so what is read must come from its decoded pixels and not
  // from its bytes.
  only_image.set({{"image/png", testing::rgb_png_of(image)}});
  EXPECT_FALSE(read(only_image, false));
  // Without the switch the image is not even requested.
  EXPECT_TRUE(only_image.reads().empty());

  clip = read(only_image, true);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->clip.mime, "image/png");
  auto decoded = decode_png(clip->clip.data);
  ASSERT_TRUE(decoded);
  // The decoded clip equals the RGBA pattern, and its digest is the digest of those pixels.
  EXPECT_EQ(*decoded, image);
  EXPECT_EQ(clip->digest, clipboard_image_digest(image));
}

TEST(ReadClipboard, AnEmptyTextLeavesTheImage) {
  FakeClipboard clipboard;
  // An empty UTF8_STRING does not count as text, so the image behind it is taken.
  clipboard.set(
      {{"UTF8_STRING", bytes_of("")}, {"image/png", testing::png_of(testing::solid_image(2, 2))}});
  auto clip = read(clipboard);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->clip.mime, "image/png");
}

TEST(ReadClipboard, ImagesRefusedForTheirSizeSaySoAndOtherRefusalsGiveNothing) {
  struct Case {
    const char* name;
    std::function<void(FakeClipboard&)> copy;
    // ImageTooLarge is expected only where an image is refused for its size; every other refusal,
    // text over the limit included, is expected as Nothing.
    NoClip result;
  };
  Bytes padded = testing::png_of(testing::solid_image(2, 2));
  // 2 x 2 PNG padded with zeros to one byte over the limit.
  padded.resize(kMaxClipBytes + 1, 0);
  const std::vector<Case> cases = {
      {"not a PNG", [](FakeClipboard& c) { c.set({{"image/png", bytes_of("GIF89a....")}}); },
       NoClip::Nothing},
      {"a chunk declaring more than the file",
       [](FakeClipboard& c) { c.set({{"image/png", testing::lying_chunk_png(0x20000000)}}); },
       NoClip::Nothing},
      {"20000 x 20000 declared",
       [](FakeClipboard& c) { c.set({{"image/png", testing::declared_size_png(20000, 20000)}}); },
       NoClip::ImageTooLarge},
      {"one pixel over the cap",
       [](FakeClipboard& c) {
         // 4051 x 8283 is 33,554,433 pixels, one over the cap the case names; the 80000 bytes of
         // padding keep the proportion rule out of it, so only the dimensions decide.
         c.set({{"image/png", testing::declared_size_png(4051, 8283, 80000)}});
       },
       NoClip::ImageTooLarge},
      {"taller than an encoder writes",
       [](FakeClipboard& c) {
         c.set({{"image/png", testing::data_png("encoder_refuses_over_1000000_rows.png")}});
       },
       NoClip::ImageTooLarge},
      {"a PNG over the size limit", [&](FakeClipboard& c) { c.set({{"image/png", padded}}); },
       NoClip::ImageTooLarge},
      {"an answer the access found over the size limit",
       [](FakeClipboard& c) {
         c.set({{"image/png", testing::png_of(testing::solid_image(2, 2))}});
         // Here the clipboard access itself reports the answer as too large, and that report
         // counts as a size refusal.
         c.fail_reads_of("image/png", AccessFailure::TooLarge);
       },
       NoClip::ImageTooLarge},
      {"text over the size limit",
       [](FakeClipboard& c) { c.set_text(std::string(kMaxClipBytes + 1, 'x')); }, NoClip::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClipboard clipboard;
    c.copy(clipboard);
    Sleeps sleeps;
    auto clip = read_clipboard(clipboard, true, sleeps.fn());
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error().why, c.result);
    // No pauses were recorded, so a refusal is never retried.
    EXPECT_TRUE(sleeps.pauses.empty()) << "a refusal is final: the read is not repeated";
  }
}

TEST(ReadClipboard, NearBlankImagesOfFewColoursAreSentAndTheReceiverTakesThem) {
  // Sample 0 but for two small squares of others, so that every colour of
  // the file shows in what arrives.
  const auto marks = [](std::uint32_t w, std::uint32_t h, std::uint8_t one, std::uint8_t other) {
    return [=](std::uint32_t x, std::uint32_t y) -> std::uint8_t {
      // Unsigned wrap-around makes `x - w / 3 < 16` true only for x from w/3 to w/3 + 15; for 1920
      // wide that is x 640 to 655, giving a 16 x 16 square.
      if (x - w / 3 < 16 && y - h / 3 < 16) return one;
      if (x - w * 2 / 3 < 16 && y - h * 2 / 3 < 16) return other;
      return 0;
    };
  };
  // Index 0 is opaque white for the background; the third colour's alpha of 64 makes
  // few_colours_png write a tRNS chunk.
  const std::vector<std::array<std::uint8_t, 4>> palette = {
      {255, 255, 255, 255}, {200, 30, 40, 255}, {10, 90, 250, 64}};
  struct Case {
    const char* name;
    testing::FewColours image;
  };
  const std::vector<Case> cases = {
      {"1920 x 1080, 8-bit palette with transparency",
       testing::few_colours_png(1920, 1080, 8, PNG_COLOR_TYPE_PALETTE, palette,
                                marks(1920, 1080, 1, 2))},
      {"3840 x 2160, 1-bit grey",
       testing::few_colours_png(3840, 2160, 1, PNG_COLOR_TYPE_GRAY, {}, marks(3840, 2160, 1, 1))},
      {"1920 x 1080, 8-bit grey",
       testing::few_colours_png(1920, 1080, 8, PNG_COLOR_TYPE_GRAY, {}, marks(1920, 1080, 17, 200))},
  };
  for (const Case& c : cases) {
    // The file size is traced because these files are tiny for their pixel counts, which is what
    // the proportion rule looks at.
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.image.png.size()) + " bytes");
    // Sent as it is, the file would be refused: its pixels are out of all
    // proportion to its size.
    auto as_file = inspect_png(c.image.png);
    ASSERT_FALSE(as_file);
    // inspect_png refuses the copied file as TooLarge.
    ASSERT_EQ(as_file.error().kind, PngRefusal::TooLarge);

    FakeClipboard copied;
    copied.set({{"image/png", c.image.png}});
    auto clip = read(copied);
    // The read accepts the same file all the same, and digests the pixels a decoder must produce.
    ASSERT_TRUE(clip) << "refused where it was copied";
    EXPECT_EQ(clip->clip.mime, "image/png");
    // Comparing with the digest of `picture` checks that palette transparency and grey scaling
    // come out as expected.
    EXPECT_EQ(clip->digest, clipboard_image_digest(c.image.picture));

    // What is sent passes a receiver's checks and lands with the same pixels.
    EXPECT_TRUE(inspect_png(clip->clip.data));
    FakeClipboard received;
    Locked<ClipGuard> guard;
    // The clock always returns a default MonoTime, since no guard timing is checked here.
    ASSERT_TRUE(write_clipboard(received, guard, [] { return MonoTime{}; }, clip->clip.mime,
                                clip->clip.data));
    // The clip data passed inspect_png where the copied file did not, and after a write it still
    // decodes to the original picture.
    EXPECT_EQ(decode_png(received.offered("image/png").value()).value(), c.image.picture);
  }
}

// --- Attempts ---------------------------------------------------------------------

TEST(ReadClipboard, RepeatsOnlyQuickFailuresAndNeverATimeOut) {
  struct Case {
    std::vector<AccessFailure> failures;
    bool read;
    int target_calls;
    std::size_t pauses;
  };
  using enum AccessFailure;
  // At most five attempts are made at the target list, each quick Refused is followed by a 60 ms
  // pause (after the fifth too), and TimedOut or Unavailable stop at once.
  const std::vector<Case> cases = {
      {{Refused, Refused, Refused, Refused}, true, 5, 4},
      {{Refused, Refused, Refused, Refused, Refused}, false, 5, 5},
      {{TimedOut}, false, 1, 0},
      {{Refused, TimedOut}, false, 2, 1},
      {{Unavailable}, false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures.size());
    FakeClipboard clipboard;
    clipboard.set_text("hello");
    clipboard.fail_targets(c.failures);
    Sleeps sleeps;
    auto clip = read_clipboard(clipboard, true, sleeps.fn());
    EXPECT_EQ(clip.has_value(), c.read);
    EXPECT_EQ(clipboard.targets_calls(), c.target_calls);
    // Each recorded pause lasts 60 ms; the count matches the number of Refused failures before
    // success or the end.
    EXPECT_EQ(sleeps.pauses, std::vector<std::chrono::milliseconds>(c.pauses, 60ms));
  }
}

TEST(ReadClipboard, AContentRequestThatTimesOutEndsTheRead) {
  FakeClipboard clipboard;
  clipboard.set({{"UTF8_STRING", bytes_of("hello")},
                 {"image/png", testing::png_of(testing::solid_image(2, 2))}});
  // The text times out when read; the image behind it is never tried.
  clipboard.fail_reads_of("UTF8_STRING", AccessFailure::TimedOut);
  Sleeps sleeps;
  EXPECT_FALSE(read_clipboard(clipboard, true, sleeps.fn()));
  EXPECT_EQ(clipboard.reads(), std::vector<std::string>{"UTF8_STRING"}) << "not the image as well";
  // One exchange for the targets only: a content time-out is not retried either.
  EXPECT_EQ(clipboard.targets_calls(), 1);
}

// --- Digests and the pixel cap --------------------------------------------------------

TEST(ImageDigest, CoversTheShapeAndNotTheFileFormat) {
  const Image wide = testing::solid_image(64, 32);
  const Image tall = testing::solid_image(32, 64);
  // Both images have the same 8192 bytes, so only their shape can tell them apart.
  ASSERT_EQ(wide.rgba, tall.rgba);
  EXPECT_NE(clipboard_image_digest(wide), clipboard_image_digest(tall));

  const Image picture = testing::pattern_image(7, 5);
  const Bytes rgba_file = testing::png_of(picture);
  const Bytes rgb_file = testing::rgb_png_of(picture);
  // RGBA and RGB files of one picture differ in bytes but decode to equal images with equal
  // digests.
  ASSERT_NE(rgba_file, rgb_file);
  EXPECT_EQ(clipboard_image_digest(decode_png(rgba_file).value()),
            clipboard_image_digest(decode_png(rgb_file).value()));

  // An empty image gives no digest, nor does a 2 x 2 image holding 15 bytes instead of 16.
  EXPECT_FALSE(clipboard_image_digest(Image{}));
  EXPECT_FALSE(clipboard_image_digest(Image{2, 2, Bytes(15)}));
}

TEST(DecodePng, RefusesImagesOverThePixelCapBeforeDecoding) {
  const Bytes png = testing::png_of(testing::solid_image(4, 4));
  // The second argument caps pixels: 4 x 4 is 16, allowed at 16 and refused at 15.
  EXPECT_TRUE(decode_png(png, 16));
  EXPECT_FALSE(decode_png(png, 15));

  // A control: decoding a real 1024 x 1024 image is seen taking its 4 MiB.
  const Bytes big = testing::png_of(testing::solid_image(1024, 1024));
  testing::arm_allocation_tracker();
  ASSERT_TRUE(decode_png(big));
  // 1024 x 1024 x 4 bytes is 4 MiB, so an allocation at least that large shows the tracker sees a
  // real decode.
  EXPECT_GE(testing::largest_allocation_since_armed(), std::size_t{4} << 20);

  // 20000 x 20000 would need 1.6 GB; it is refused with no large allocation.
  const Bytes bomb = testing::declared_size_png(20000, 20000);
  testing::arm_allocation_tracker();
  EXPECT_FALSE(decode_png(bomb));
  // 20000 x 20000 x 4 would be 1.6 GB; the refusal comes from the header, with no allocation
  // reaching 1 MiB.
  EXPECT_LT(testing::largest_allocation_since_armed(), std::size_t{1} << 20);
}

// --- Writing -----------------------------------------------------------------------

struct WriteFixture : ::testing::Test {
  // The guard's ignore_until is measured on this clock.
  ManualClock clock;
  Locked<ClipGuard> guard;
  FakeClipboard clipboard;

  // Every write goes through the fixture's clipboard, guard and clock, so a test can inspect all
  // three afterwards.
  std::expected<void, std::string> write(std::string_view mime, const Bytes& data) {
    return write_clipboard(clipboard, guard, clock.fn(), mime, data);
  }
  // A copy, taken with the guard's lock released again: the program never
  // reads the clipboard while it holds that lock (a read of an image takes
  // the image lane, which a write holds while it arms the guard).
  ClipDigest armed_digest() { return guard.lock()->last_digest; }
};

TEST_F(WriteFixture, TextGetsLfLineEndsAndValidUtf8AndTheDigestOfWhatWasWritten) {
  struct Case {
    std::string mime;
    std::string in;
    std::string out;
  };
  // Only CRLF pairs become LF: a lone CR stays, and "\r\r\n" keeps its first CR; an empty mime and
  // text/html are written as plain text.
  const std::vector<Case> cases = {
      {"text/plain", "a\nb", "a\nb"},
      {"text/plain", "a\r\nb\r\n", "a\nb\n"},
      {"text/plain", "a\rb", "a\rb"},
      {"text/plain", "a\r\r\nb", "a\r\nb"},
      {"", "bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"text/html", "<b>x</b>", "<b>x</b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ASSERT_TRUE(write(c.mime, bytes_of(c.in)));
    // All text cases are offered as UTF8_STRING.
    EXPECT_EQ(clipboard.offered("UTF8_STRING"), bytes_of(c.out));
    // The armed digest is of the converted text that was written, not of the input.
    EXPECT_EQ(guard.lock()->last_digest, text_digest(c.out));
    // Read back, the same content has the same digest.
    const ClipDigest armed = armed_digest();
    // Reading the written clip back gives the digest the write armed.
    auto back = read(clipboard);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->digest, armed);
  }
}

TEST_F(WriteFixture, ImageIsWrittenAsPngWithTheSamePixelsAndDigest) {
  const Image image = testing::pattern_image(9, 4);
  // An RGB file is given; what is offered as image/png decodes to the same RGBA pixels.
  ASSERT_TRUE(write("image/png", testing::rgb_png_of(image)));
  auto png = clipboard.offered("image/png");
  ASSERT_TRUE(png);
  EXPECT_EQ(decode_png(*png).value(), image);
  EXPECT_EQ(guard.lock()->last_digest, clipboard_image_digest(image));
  const ClipDigest armed = armed_digest();
  auto back = read(clipboard);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->digest, armed);
}

TEST_F(WriteFixture, UnreadableImagesAreRefusedBeforeTheGuardIsArmed) {
  const std::vector<std::pair<Bytes, const char*>> bad = {
      {bytes_of("not an image"), kUnreadableImage},
      {bytes_of("GIF89a\x01\x00\x01\x00"), kUnreadableImage},
      {Bytes{0xff, 0xd8, 0xff, 0xe0}, kUnreadableImage},  // JPEG: only PNG comes from our senders
      {testing::declared_size_png(20000, 20000), kImageTooLarge},
      {testing::declared_size_png(4051, 8283, 80000), kImageTooLarge},  // one pixel over the cap
      {{}, kUnreadableImage},
  };
  for (const auto& [data, error] : bad) {
    // The mime says image/jpeg, yet each input is checked as a PNG: JPEG bytes are unreadable, and
    // oversize headers are refused as too large.
    EXPECT_EQ(write("image/jpeg", data), std::unexpected(std::string(error)));
  }
  // A refused image leaves the guard untouched and never reaches the clipboard.
  EXPECT_EQ(guard.lock()->last_digest, ClipDigest{});
  EXPECT_FALSE(guard.lock()->ignore_until);
  EXPECT_EQ(clipboard.writes(), 0);
}

TEST_F(WriteFixture, AWriteThatFailsAtTheClipboardStillArmsTheGuard) {
  struct Case {
    AccessFailure failure;
    std::string text;
  };
  const std::vector<Case> cases = {
      {AccessFailure::Refused, kClipboardLocked},
      {AccessFailure::Unavailable, kClipboardUnavailable},
      {AccessFailure::TimedOut, kClipboardUnavailable},
  };
  for (const auto& c : cases) {
    *guard.lock() = ClipGuard{};
    // Refused maps to kClipboardLocked; Unavailable and TimedOut both map to
    // kClipboardUnavailable.
    clipboard.fail_writes(c.failure);
    EXPECT_EQ(write("text/plain", bytes_of("hi")), std::unexpected(c.text));
    EXPECT_EQ(guard.lock()->last_digest, text_digest("hi"));
    // The guard is still armed with the text's digest and ignores changes for 800 ms after the
    // write.
    EXPECT_EQ(guard.lock()->ignore_until, clock.now() + 800ms);
  }
}

}  // namespace
}  // namespace brisvane
