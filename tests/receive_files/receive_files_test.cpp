/*
 * Tests the receiving side of file transfer: cleaning and shortening sender-supplied file names,
 * checking and creating subfolders below a download folder, temporary files, free-space checks,
 * unique final names, size and path texts, and progress thinning. Tests that touch the disk each
 * make their own TempDir, so no file system state is shared between them. Most name and text
 * checks are tables run through one loop, with a label or input streamed into each failure
 * message. The small helpers build long inputs and read and write whole files in binary so bytes
 * arrive unchanged.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/receive_files.hpp"
#include "lib/text.hpp"
#include "support/temp_dir.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Builds inputs by bytes, not characters: repeat of a 3-byte character 100 times yields 300 bytes,
// which is what the length limits below count.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The temporary stream closes at the end of the statement, so the text is flushed before any later
// read. Opening for output truncates an existing file.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  // Sizes the buffer from fs::file_size, which throws on a missing file, so reading a path that
  // was never created fails the test by exception.
  std::string text(static_cast<std::size_t>(fs::file_size(path)), '\0');
  std::ifstream(path, std::ios::binary).read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// ---------------------------------------------------------------------------
// File names

struct NameCase {
  // Streamed after each failed expectation to name the table row.
  const char* label;
  // std::nullopt stands for a sender that gave no name at all, which the table keeps apart from
  // the empty-string row.
  std::optional<std::string> name;
  std::string expected;
};

// Rows show the rules: only the text after the last '/' or '\' survives; forbidden and control
// characters, NUL included, become '_'; reserved device names gain a leading '_'; white space and
// trailing dots and spaces are trimmed; a name left empty becomes "file"; each invalid or
// truncated UTF-8 sequence becomes one 3-byte replacement sequence. Replacement runs before
// trimming: in "  padded name.txt \t" the tab becomes '_', so the space before it is no longer
// trailing and stays.
TEST(CleanReceivedFileName, Table) {
  const std::vector<NameCase> cases = {
      {"windows traversal", "..\\..\\evil.txt", "evil.txt"},
      {"unix traversal", "../../evil.txt", "evil.txt"},
      {"mixed separators", "a/b\\c/d.txt", "d.txt"},
      {"ends in a separator", "photos/", "file"},
      {"angle brackets", "a<b>.txt", "a_b_.txt"},
      {"every forbidden char", "a:b\"c|d?e*f", "a_b_c_d_e_f"},
      {"control characters", std::string("a\tb\x01" "c\x1f" "d\n.txt"), "a_b_c_d_.txt"},
      {"NUL byte", std::string("a\0b.txt", 7), "a_b.txt"},
      {"a tab at the end is a character, not white space", "name\t", "name_"},
      {"DEL is allowed", "a\x7f.txt", "a\x7f.txt"},
      {"device", "CON", "_CON"},
      {"device with extension", "con.txt", "_con.txt"},
      {"device with space before dot", "AUX .tar.gz", "_AUX .tar.gz"},
      {"com port", "COM1", "_COM1"},
      {"not a device", "CONSOLE.txt", "CONSOLE.txt"},
      {"device after trimming", "CON. . .", "_CON"},
      {"three spaces", "   ", "file"},
      {"missing", std::nullopt, "file"},
      {"empty", "", "file"},
      {"only dots", "...", "file"},
      {"dot space mix", ". .", "file"},
      {"trailing dots", "report...", "report"},
      {"trailing dots and spaces", "report. . ", "report"},
      {"white space both ends", "  padded name.txt \t", "padded name.txt _"},
      {"unicode white space", "\xE3\x80\x80name\xC2\xA0", "name"},
      {"leading dot kept", ".bashrc", ".bashrc"},
      {"invalid UTF-8", "bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
      {"truncated sequence", "x\xE4\xB8", "x\xEF\xBF\xBD"},
      {"multi-byte kept", "fr\xC3\xA9quence \xE4\xB8\xAD \xF0\x9F\x98\x80.txt",
       "fr\xC3\xA9quence \xE4\xB8\xAD \xF0\x9F\x98\x80.txt"},
  };
  for (const NameCase& c : cases) {
    // The view points into c.name, which outlives the call.
    std::optional<std::string_view> arg;
    if (c.name) arg = *c.name;
    EXPECT_EQ(clean_received_file_name(arg), c.expected) << c.label;
  }
}

// Rows imply a 240-byte limit: 236 + ".txt" is 240 and stays, one more byte is cut. A tail after
// the last dot of up to 20 bytes is kept, e.g. 235 + ".jpeg" = 240. For "cut leaves trailing
// spaces" the 270-byte name has no dot, is cut to 238 'a' plus 2 spaces, and those spaces are then
// trimmed. In "2- then 3-byte" 200 bytes plus 13 three-byte characters make 239; a 14th would
// reach 242.
TEST(CleanReceivedFileName, Shortening) {
  const std::vector<NameCase> cases = {
      {"at the limit stays", repeat("a", 236) + ".txt", repeat("a", 236) + ".txt"},
      {"one byte over", repeat("a", 237) + ".txt", repeat("a", 236) + ".txt"},
      {"300 bytes ending .jpeg keeps .jpeg", repeat("a", 295) + ".jpeg",
       repeat("a", 235) + ".jpeg"},
      // The tail after the last dot is 25 bytes: too long to keep, so the
      // name is cut at its end until that tail is 20 bytes; from then on the
      // 20 bytes are kept and the part before the dot is cut.
      {"25-byte tail", repeat("a", 275) + "." + repeat("b", 24),
       repeat("a", 220) + "." + repeat("b", 19)},
      {"20-byte extension is kept", repeat("a", 280) + "." + repeat("x", 19),
       repeat("a", 220) + "." + repeat("x", 19)},
      {"no dot", repeat("z", 300), repeat("z", 240)},
      {"cut leaves trailing spaces", repeat("a", 238) + "  " + repeat("b", 30), repeat("a", 238)},
      // With a dot the 20-byte tail is always kept, never cut down to dots.
      {"dots before a long tail", repeat("a", 238) + ". " + repeat("b", 30),
       repeat("a", 220) + ". " + repeat("b", 18)},
      {"2-byte characters", repeat("\xC3\xA9", 150), repeat("\xC3\xA9", 120)},
      {"2- then 3-byte characters, no dot", repeat("\xC3\xA9", 100) + repeat("\xE4\xB8\xAD", 100),
       repeat("\xC3\xA9", 100) + repeat("\xE4\xB8\xAD", 13)},
      {"3-byte characters with extension", repeat("\xE4\xB8\xAD", 100) + ".txt",
       repeat("\xE4\xB8\xAD", 78) + ".txt"},
      {"4-byte characters with extension", repeat("\xF0\x9F\x98\x80", 70) + ".png",
       repeat("\xF0\x9F\x98\x80", 59) + ".png"},
      {"multi-byte extension", repeat("a", 250) + ".\xE4\xB8\xAD\xE4\xB8\xAD",
       repeat("a", 233) + ".\xE4\xB8\xAD\xE4\xB8\xAD"},
  };
  for (const NameCase& c : cases) {
    const std::string got = clean_received_file_name(*c.name);
    EXPECT_EQ(got, c.expected) << c.label;
    EXPECT_LE(got.size(), kMaxReceivedNameBytes) << c.label;
    // clean_utf8 would replace a partial sequence, so equality proves the cut fell on a character
    // boundary.
    EXPECT_EQ(clean_utf8(got), got) << c.label << ": cut inside a character";
  }
}

// Every start offset of 1- to 4-byte characters against the limit: the cut
// never lands inside a character and never goes further than needed.
TEST(CleanReceivedFileName, NeverCutsInsideACharacter) {
  const std::vector<std::string> chars = {"a", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
  for (const std::string& ch : chars) {
    // Prefixes 230 to 241 shift where the 240-byte limit lands, hitting every byte offset inside
    // 2-, 3- and 4-byte characters.
    for (std::size_t prefix = 230; prefix < 242; ++prefix) {
      for (const std::string ext : {"", ".jpg"}) {
        const std::string name = repeat("x", prefix) + repeat(ch, 20) + ext;
        const std::string got = clean_received_file_name(name);
        EXPECT_LE(got.size(), kMaxReceivedNameBytes) << name;
        // Adding one more character would pass the limit, so the cut removed no more than it had
        // to.
        EXPECT_GT(got.size() + ch.size(), kMaxReceivedNameBytes) << name;
        EXPECT_EQ(clean_utf8(got), got) << name;
        EXPECT_TRUE(got.ends_with(ext)) << name;
        // Whatever precedes the kept extension must be an unchanged start of the input.
        EXPECT_TRUE(name.starts_with(got.substr(0, got.size() - ext.size()))) << name;
      }
    }
  }
}

// A header name can be up to nearly 64 KiB; shortening must stay quick.
TEST(CleanReceivedFileName, HugeNameIsShortenedQuickly) {
  // 21000 three-byte characters plus ".bin" is 63004 bytes, just under 64 KiB; the result equals
  // that of the 100-character case, so input length past the limit does not change the answer.
  const std::string got = clean_received_file_name(repeat("\xE4\xB8\xAD", 21000) + ".bin");
  EXPECT_EQ(got, repeat("\xE4\xB8\xAD", 78) + ".bin");
}

// ---------------------------------------------------------------------------
// Folders

TEST(SafeSubfolder, AcceptsPlainFoldersWithoutCreatingThem) {
  TempDir dl;
  // No folder requested means the download folder itself.
  auto none = safe_subfolder(dl.path(), std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, dl.path());

  // A 255-byte component is accepted while 256 bytes is refused below, so each component is
  // limited to 255 bytes.
  const std::vector<std::pair<std::string, fs::path>> ok = {
      {"photos/2024", dl.path() / "photos" / "2024"},
      {"photos", dl.path() / "photos"},
      {repeat("p", 255), dl.path() / repeat("p", 255)},
      {".hidden/a b", dl.path() / ".hidden" / "a b"},
      {"fr\xC3\xA9quence", dl.path() / "fr\xC3\xA9quence"},
  };
  for (const auto& [dir, expected] : ok) {
    auto got = safe_subfolder(dl.path(), dir);
    ASSERT_TRUE(got) << dir << ": " << got.error().text;
    EXPECT_EQ(*got, expected);
  }
  // Checking paths must not create any of them.
  EXPECT_TRUE(fs::is_empty(dl.path()));
}

TEST(SafeSubfolder, RefusesUnsafePieces) {
  TempDir dl;
  // Unlike file names, which are repaired, a folder name with any bad component is refused whole:
  // backslashes, "." and ".." components, empty components, absolute paths, trailing dots or
  // spaces, device names even with an extension or deeper in the path, over-long components,
  // forbidden or control characters, invalid UTF-8 and NUL.
  const std::vector<std::string> refused = {
      "photos\\2024", "../x", "a/..", "./a", "a/", "a//b", "", "/abs", "trailing.",
      "trailing ", "NUL", "a/nul.txt", "com1", repeat("a", 256), "a:b", "a*b", "x/a\x01" "b",
      "bad\xff", std::string("a\0b", 3),
  };
  for (const std::string& dir : refused) {
    auto got = safe_subfolder(dl.path(), dir);
    ASSERT_FALSE(got) << dir;
    EXPECT_EQ(got.error().kind, IoKind::InvalidData) << dir;
    EXPECT_EQ(got.error().text, "Unsafe folder name") << dir;
  }
}

TEST(SafeSubfolder, RefusesALinkAnywhereOnTheWay) {
  TempDir dl;
  TempDir elsewhere;
  // Links at the first level, one deeper, and a dangling link must all be refused, whether the
  // path ends at the link or passes through it.
  fs::create_symlink(elsewhere.path(), dl.path() / "photos");
  fs::create_directory(dl.path() / "real");
  fs::create_symlink(elsewhere.path(), dl.path() / "real" / "inner");
  fs::create_symlink(dl.path() / "missing", dl.path() / "dangling");
  for (const std::string dir : {"photos", "photos/2024", "real/inner", "real/inner/x", "dangling"}) {
    auto got = safe_subfolder(dl.path(), dir);
    ASSERT_FALSE(got) << dir;
    EXPECT_EQ(got.error().kind, IoKind::Other) << dir;
    EXPECT_EQ(got.error().text, "A folder is a link to somewhere else") << dir;
    // The creating variant must refuse the same paths, so nothing is made through a link.
    auto created = create_safe_subfolder(dl.path(), dir);
    ASSERT_FALSE(created) << dir;
    EXPECT_EQ(created.error().text, "A folder is a link to somewhere else") << dir;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // Following the dangling link would have created its target; its absence shows it was not
  // followed.
  EXPECT_FALSE(fs::exists(dl.path() / "missing"));
  // A download folder that is itself a link is the user's choice.
  fs::create_directory(elsewhere.path() / "dl");
  fs::create_symlink(elsewhere.path() / "dl", dl.path() / "dl-link");
  // Only components below the download folder are checked, so a download folder that is itself a
  // link is accepted.
  EXPECT_TRUE(safe_subfolder(dl.path() / "dl-link", "a"));
}

TEST(CreateSafeSubfolder, CreatesMissingPiecesOnly) {
  TempDir dl;
  fs::create_directory(dl.path() / "photos");
  write_text(dl.path() / "photos" / "keep.txt", "x");
  // "photos" exists and holds a file; only "2024" and "june" are created and the existing file is
  // left alone.
  auto made = create_safe_subfolder(dl.path(), "photos/2024/june");
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(*made, dl.path() / "photos" / "2024" / "june");
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_EQ(read_text(dl.path() / "photos" / "keep.txt"), "x");
  // Again: nothing to do, same answer.
  auto again = create_safe_subfolder(dl.path(), "photos/2024/june");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);

  auto plain = create_safe_subfolder(dl.path(), std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, dl.path());
}

TEST(CreateSafeSubfolder, RefusesBeforeCreatingAnything) {
  TempDir dl;
  // The whole path is checked first, so "good" is never created before ".." is found.
  auto bad = create_safe_subfolder(dl.path(), "good/../bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "Unsafe folder name");
  EXPECT_TRUE(fs::is_empty(dl.path()));
}

TEST(CreateSafeSubfolder, AFileInTheWayIsAnError) {
  TempDir dl;
  write_text(dl.path() / "taken", "x");
  // A regular file where a folder is needed yields "Not a directory" and the file keeps its
  // content.
  auto got = create_safe_subfolder(dl.path(), "taken/sub");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "Not a directory");
  EXPECT_EQ(read_text(dl.path() / "taken"), "x");
}

// ---------------------------------------------------------------------------
// Temporary file and free space

TEST(TempFile, IsNewPrivateAndRandomlyNamed) {
  TempDir dl;
  auto a = create_temp_file(dl.path());
  auto b = create_temp_file(dl.path());
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(b);
  EXPECT_NE(a->path, b->path);
  // Names are 32 lowercase hex digits plus the suffix, the same shape the sweep below looks for.
  const std::regex shape("[0-9a-f]{32}\\.brisvane-part");
  for (const TempFile* t : {&*a, &*b}) {
    EXPECT_EQ(t->path.parent_path(), dl.path());
    EXPECT_TRUE(std::regex_match(t->path.filename().string(), shape)) << t->path;
    struct stat st {};
    ASSERT_EQ(::stat(t->path.c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  // A missing folder is reported as NotFound and is not created.
  auto missing = create_temp_file(dl.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST(FreeSpace, RefusesAFileLargerThanTheFreeSpace) {
  TempDir dl;
  auto free = free_space(dl.path());
  ASSERT_TRUE(free) << free.error().text;
  EXPECT_GT(*free, 0u);
  EXPECT_TRUE(check_free_space(dl.path(), 0, "a.bin"));
  EXPECT_TRUE(check_free_space(dl.path(), 1024, "a.bin"));

  // Adding 1 TiB past the measured free space keeps the size too big even if free space changes
  // between calls.
  const std::uint64_t too_big = *free + (std::uint64_t{1} << 40);
  auto refused = check_free_space(dl.path(), too_big, "a.bin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoKind::StorageFull);
  EXPECT_EQ(refused.error().text, "Not enough free space in the download folder for a.bin (" +
                                      human_size(too_big) + ")");

  auto nowhere = check_free_space(dl.path() / "missing", 1, "a.bin");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, IoKind::NotFound);
}

// What a receive cut short by a crash left behind goes at the next start;
// anything else, and a temporary file still being written, stays.
TEST(TempFile, StaleOnesAreSwept) {
  TempDir dl;
  // The name has the exact temporary-file shape; 'a' is a lowercase hex digit.
  const std::string stale = std::string(32, 'a') + ".brisvane-part";
  const std::string fresh = std::string(32, 'b') + ".brisvane-part";
  const std::vector<std::string> kept_names = {
      fresh, "notes.brisvane-part", std::string(32, 'A') + ".brisvane-part", "report.pdf"};
  write_text(dl.path() / stale, "partial");
  for (const auto& name : kept_names) write_text(dl.path() / name, "x");
  fs::create_directory(dl.path() / (std::string(32, 'c') + ".brisvane-part"));
  // Two hours before the stale file's write time; the stale file is swept only while
  // kStaleTempFileAge is at most two hours.
  const auto old = fs::last_write_time(dl.path() / stale) - std::chrono::hours(2);
  for (const auto& name : {stale, std::string("notes.brisvane-part"), std::string("report.pdf")}) {
    fs::last_write_time(dl.path() / name, old);
  }
  // Of the aged files only the one with the temporary-file shape goes; "notes.brisvane-part" and
  // "report.pdf" are equally old and stay. The count returned is 1.
  EXPECT_EQ(sweep_stale_temp_files(dl.path(), kStaleTempFileAge), 1u);
  EXPECT_FALSE(fs::exists(dl.path() / stale));
  for (const auto& name : kept_names) EXPECT_TRUE(fs::exists(dl.path() / name)) << name;
  // A missing folder yields zero removals rather than an error.
  EXPECT_EQ(sweep_stale_temp_files(dl.path() / "missing", kStaleTempFileAge), 0u);
}

// Where the file system allows it the temporary file has no name at all, so
// a crash leaves nothing of a half-received file; it gets a name only when
// placed.
TEST(TempFile, IsUnnamedUntilPlaced) {
  TempDir dl;
  auto folder = open_folder(dl.path());
  ASSERT_TRUE(folder);
  {
    // The default create makes the file with no directory entry; the folder stays empty while it
    // is written and after it is destroyed unplaced.
    auto temp = ReceiveTemp::create(folder->get());
    ASSERT_TRUE(temp) << temp.error().text;
    ASSERT_TRUE(write_all_fd(temp->fd(), as_bytes(std::string_view("unplaced"))));
    EXPECT_TRUE(fs::is_empty(dl.path()));
  }
  EXPECT_TRUE(fs::is_empty(dl.path()));
  auto temp = ReceiveTemp::create(folder->get());
  ASSERT_TRUE(temp);
  ASSERT_TRUE(write_all_fd(temp->fd(), as_bytes(std::string_view("placed"))));
  // Placing gives the data its final name in the folder; "a.txt" is free, so it is used unchanged.
  auto name = place_received_file(*temp, folder->get(), "a.txt");
  ASSERT_TRUE(name) << name.error().text;
  EXPECT_EQ(*name, "a.txt");
  EXPECT_EQ(read_text(dl.path() / "a.txt"), "placed");
}

// Where unnamed files cannot be had the temporary file has a name: gone
// when the receive ends without placing it, under its final name only when
// placed, and never over an existing name.
TEST(TempFile, NamedOneIsRemovedUnlessPlaced) {
  TempDir dl;
  auto folder = open_folder(dl.path());
  ASSERT_TRUE(folder);
  {
    // Passing false forces a named temporary file, which this test checks is visible in the
    // folder.
    auto temp = ReceiveTemp::create(folder->get(), false);
    ASSERT_TRUE(temp) << temp.error().text;
    ASSERT_FALSE(temp->name().empty());
    EXPECT_TRUE(std::regex_match(temp->name(), std::regex("[0-9a-f]{32}\\.brisvane-part")));
    EXPECT_TRUE(fs::exists(dl.path() / temp->name()));
    // An exception on the way out of a receive.
    EXPECT_THROW(
        [&] {
          // Thrown after creation, so the file is removed while the stack unwinds; the empty
          // folder afterwards shows both this one and the outer one went.
          auto inner = ReceiveTemp::create(folder->get(), false);
          ASSERT_TRUE(inner);
          throw std::runtime_error("callback failed");
        }(),
        std::runtime_error);
  }
  EXPECT_TRUE(fs::is_empty(dl.path()));

  write_text(dl.path() / "a.txt", "older");
  auto temp = ReceiveTemp::create(folder->get(), false);
  ASSERT_TRUE(temp);
  ASSERT_TRUE(write_all_fd(temp->fd(), as_bytes(std::string_view("newer"))));
  // "a.txt" is taken, so placing picks "a (1).txt" rather than overwriting.
  auto name = place_received_file(*temp, folder->get(), "a.txt");
  ASSERT_TRUE(name) << name.error().text;
  EXPECT_EQ(*name, "a (1).txt");
  // Destroying the placed ReceiveTemp must leave its placed file, and its temporary name must be
  // gone, leaving exactly two entries.
  temp = std::unexpected(other_error("gone"));
  EXPECT_EQ(read_text(dl.path() / "a.txt"), "older");
  EXPECT_EQ(read_text(dl.path() / "a (1).txt"), "newer");
  EXPECT_EQ(std::distance(fs::directory_iterator(dl.path()), fs::directory_iterator()), 2);
}

TEST(DownloadFolder, IsCreatedWithItsParents) {
  TempDir base;
  const fs::path dl = base.path() / "home" / "Downloads";
  // Both missing parents are created, and a second call on the existing folder also succeeds.
  ASSERT_TRUE(create_download_folder(dl));
  EXPECT_TRUE(fs::is_directory(dl));
  EXPECT_TRUE(create_download_folder(dl));
  write_text(base.path() / "file", "x");
  // A regular file in the parent chain makes creation fail.
  auto blocked = create_download_folder(base.path() / "file" / "dl");
  EXPECT_FALSE(blocked);
}

// ---------------------------------------------------------------------------
// Unique names

// Makes a temporary file with `content` the way the receive path does.
fs::path received_temp(const fs::path& folder, std::string_view content) {
  auto temp = create_temp_file(folder);
  // A helper returning a value cannot use ASSERT, so it throws to fail the calling test.
  if (!temp) throw std::runtime_error(temp.error().text);
  FileSink sink(std::move(temp->file));
  // close is checked too, so a write error that shows only at close still fails.
  if (!sink.write_all(as_bytes(content)) || !sink.close()) throw std::runtime_error("write");
  return temp->path;
}

TEST(UniqueFileName, NumbersTakenNames) {
  TempDir dl;
  struct Step {
    std::string name;
    std::string expected;
  };
  // " (n)" goes before the last extension, so "archive.tar.gz" becomes "archive.tar (1).gz"; a
  // name with a leading dot, like ".bashrc", gets it at the end.
  const std::vector<Step> steps = {
      {"a.txt", "a.txt"},         {"a.txt", "a (1).txt"},
      {"a.txt", "a (2).txt"},     {"notes", "notes"},
      {"notes", "notes (1)"},     {".bashrc", ".bashrc"},
      {".bashrc", ".bashrc (1)"}, {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar (1).gz"},
  };
  int i = 0;
  for (const Step& s : steps) {
    const std::string content = "content " + std::to_string(i++);
    const fs::path temp = received_temp(dl.path(), content);
    auto final_path = unique_file_name(temp, dl.path(), s.name);
    ASSERT_TRUE(final_path) << final_path.error().text;
    EXPECT_EQ(*final_path, dl.path() / s.expected);
    // The final file holds this step's content and the temporary file is gone, so it was moved
    // rather than copied.
    EXPECT_EQ(read_text(*final_path), content);
    EXPECT_FALSE(fs::exists(temp));
  }
  // The first "a.txt" was never overwritten by the later steps.
  EXPECT_EQ(read_text(dl.path() / "a.txt"), "content 0");
}

TEST(UniqueFileName, SkipsLinksAndFoldersWithoutFollowingThem) {
  TempDir dl;
  TempDir elsewhere;
  // A dangling link still counts as taken, so the existence check does not follow links.
  fs::create_symlink(elsewhere.path() / "target.txt", dl.path() / "a.txt");  // dangling
  fs::create_symlink(elsewhere.path(), dl.path() / "a (1).txt");
  fs::create_directory(dl.path() / "a (2).txt");
  auto final_path = unique_file_name(received_temp(dl.path(), "x"), dl.path(), "a.txt");
  ASSERT_TRUE(final_path) << final_path.error().text;
  EXPECT_EQ(*final_path, dl.path() / "a (3).txt");
  // Nothing was written through either link.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_TRUE(fs::is_symlink(dl.path() / "a.txt"));
}

TEST(UniqueFileName, AFailedMoveLeavesNoPlaceholder) {
  TempDir dl;
  // With no temporary file to move, NotFound is returned and no reserved name is left behind.
  auto got = unique_file_name(dl.path() / "gone.brisvane-part", dl.path(), "a.txt");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoKind::NotFound);
  EXPECT_TRUE(fs::is_empty(dl.path()));
}

TEST(UniqueFileName, GivesUpAfterTenThousandCandidates) {
  TempDir dl;
  write_text(dl.path() / "x.bin", "");
  // "x.bin" plus "x (1).bin" to "x (9999).bin" fill 10000 names, so every candidate is taken.
  for (int n = 1; n < 10000; ++n) write_text(dl.path() / ("x (" + std::to_string(n) + ").bin"), "");
  const fs::path temp = received_temp(dl.path(), "new");
  auto got = unique_file_name(temp, dl.path(), "x.bin");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoKind::Other);
  EXPECT_EQ(got.error().text, "Too many files with that name");
  // On failure the temporary file stays; removing it is up to the caller.
  EXPECT_EQ(read_text(temp), "new");  // the caller removes it
  EXPECT_EQ(read_text(dl.path() / "x (9999).bin"), "");
}

// Two receives of the same name finishing together: one gets the name, the
// other its first numbered variant, and neither overwrites the other.
TEST(UniqueFileName, ConcurrentReceivesGetDistinctNames) {
  // Twenty rounds give the race several chances to show; the barrier releases both threads
  // together.
  for (int round = 0; round < 20; ++round) {
    TempDir dl;
    const fs::path temp1 = received_temp(dl.path(), "first");
    const fs::path temp2 = received_temp(dl.path(), "second");
    std::barrier start(2);
    Result<fs::path> r1, r2;
    std::thread t1([&] {
      start.arrive_and_wait();
      r1 = unique_file_name(temp1, dl.path(), "same.txt");
    });
    std::thread t2([&] {
      start.arrive_and_wait();
      r2 = unique_file_name(temp2, dl.path(), "same.txt");
    });
    t1.join();
    t2.join();
    ASSERT_TRUE(r1) << r1.error().text;
    ASSERT_TRUE(r2) << r2.error().text;
    // Compared as a set because which thread gets the plain name varies between rounds.
    EXPECT_EQ((std::set<fs::path>{*r1, *r2}),
              (std::set<fs::path>{dl.path() / "same.txt", dl.path() / "same (1).txt"}));
    EXPECT_EQ(read_text(*r1), "first");
    EXPECT_EQ(read_text(*r2), "second");
  }
}

// ---------------------------------------------------------------------------
// Texts

TEST(HumanSize, Table) {
  // Below 1024 bytes a whole number of B; KB and MB with one decimal, GB with two, and nothing
  // larger. The unit is picked from the raw byte count before rounding: 1048575 bytes is 1023.999
  // KB, shown as "1024.0 KB", not "1.0 MB". 12897485 / 1048576 = 12.3 MB.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {2097152, "2.0 MB"},
      {12897485, "12.3 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {1342177280, "1.25 GB"},
      {1099511627776, "1024.00 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(human_size(n), text) << n;
}

TEST(ReceivedPathText, RelativeBelowTheDownloadFolderElseFull) {
  const fs::path dl = "/home/u/Downloads";
  EXPECT_EQ(received_path_text(dl, dl / "photos" / "a.jpg"), "photos/a.jpg");
  EXPECT_EQ(received_path_text(dl, dl / "a.jpg"), "a.jpg");
  // A trailing separator on the download folder still gives the relative form.
  EXPECT_EQ(received_path_text("/home/u/Downloads/", dl / "photos" / "a.jpg"), "photos/a.jpg");
  EXPECT_EQ(received_path_text(dl, "/srv/other/a.jpg"), "/srv/other/a.jpg");
  // "Downloads2" shares the folder's text but is not below it, so the full path is shown.
  EXPECT_EQ(received_path_text(dl, "/home/u/Downloads2/a.jpg"), "/home/u/Downloads2/a.jpg");
  // Invalid UTF-8 in the path is cleaned for display.
  EXPECT_EQ(received_path_text(dl, dl / "bad\xff.txt"), "bad\xEF\xBF\xBD.txt");
  // The history line for a 2 MiB photo received into a subfolder.
  EXPECT_EQ("Received " + received_path_text(dl, dl / "photos" / "a.jpg") + " (" +
                human_size(2097152) + ") from Laptop",
            "Received photos/a.jpg (2.0 MB) from Laptop");
}

// ---------------------------------------------------------------------------
// Progress

std::vector<std::uint64_t> receive_events(std::uint64_t total, std::uint64_t chunk) {
  ReceiveProgress progress(total);
  std::vector<std::uint64_t> events;
  // Each step adds a chunk, capped at total, so the last value passed to due is exactly total.
  for (std::uint64_t done = 0; done < total;) {
    done = std::min(total, done + chunk);
    if (progress.due(done)) events.push_back(done);
  }
  return events;
}

TEST(ReceiveProgress, ThinsToOneEventPerFourMiBAndOneAtTheEnd) {
  constexpr std::uint64_t kMiB = 1048576;
  // 256 KiB chunks land exactly on each 4 MiB step, then on the 10 MiB end.
  EXPECT_EQ(receive_events(10 * kMiB, 262144),
            (std::vector<std::uint64_t>{4 * kMiB, 8 * kMiB, 10 * kMiB}));
  // Odd chunks: the first chunk end at or past each step, then the total.
  EXPECT_EQ(receive_events(10 * kMiB, 300000),
            (std::vector<std::uint64_t>{4200000, 8400000, 10 * kMiB}));
  // Exactly 8 MiB: the end coincides with a step and is reported once.
  EXPECT_EQ(receive_events(8 * kMiB, 262144), (std::vector<std::uint64_t>{4 * kMiB, 8 * kMiB}));
  // 300, 600 and 900 stay below the first 4 MiB step, so only the end, 1000, is reported.
  EXPECT_EQ(receive_events(1000, 300), (std::vector<std::uint64_t>{1000}));
  ReceiveProgress empty(0);
  // With total 0 the loop never runs, and due(0) reports nothing.
  EXPECT_FALSE(empty.due(0));
}

}  // namespace
}  // namespace brisvane
