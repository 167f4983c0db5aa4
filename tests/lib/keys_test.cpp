/*
 * Checks the sync-key helpers end to end: how typed text is normalised, when a key counts as long,
 * the shape of generated keys, PBKDF2 key derivation against fixed answers, and text signing and
 * checking. Normalisation comes before everything else, so texts that normalise alike must derive
 * identical keys, and the empty key is derived like any other. The Signatures fixture derives one
 * key set per suite and shares it between its tests. The last test checks that key bytes are
 * zeroed when a Keys is destroyed and that copies and moves stay usable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <utility>
#include <set>
#include <string>

#include "lib/hex.hpp"
#include "lib/keys.hpp"

namespace brisvane {
namespace {

// One typed text and the exact string normalize_sync_key must turn it into.
struct NormalizeCase {
  std::string input;
  std::string want;
};

// Traced example: "  ab-cd  --ef gh " loses its blanks and hyphens and is upper-cased, giving
// "ABCDEFGH". Streaming c.input names the failing case in the report.
TEST(SyncKey, NormalizeKeepsAsciiLettersAndDigitsUpperCased) {
  const NormalizeCase cases[] = {
      {"abcd efgh-jkmn", "ABCDEFGHJKMN"},
      {"  ab-cd  --ef gh ", "ABCDEFGH"},
      {"MiXeD-CaSe", "MIXEDCASE"},
      {"a.b,c;d/e_f:g!h", "ABCDEFGH"},
      {"tab\there\nline", "TABHERELINE"},
      // Accented letters are dropped, never transliterated.
      {"caf\xC3\xA9-\xC3\xA9t\xC3\xA9", "CAFT"},
      {"Stra\xC3\x9F" "e", "STRAE"},
      // Full-width A (U+FF21) and dotless i (U+0131) are not ASCII.
      {"\xEF\xBC\xA1x\xC4\xB1y", "XY"},
      // Symbols outside the key alphabet are kept by normalisation.
      {"io-01", "IO01"},
      {"", ""},
      {" - . ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_sync_key(c.input), c.want) << c.input;
}

// A raw key text and whether is_long_key should accept it once normalised.
struct LongCase {
  std::string key;
  bool is_long;
};

// A key is long only with more than 25 characters after normalising and none outside the alphabet:
// a25 + "3456" + "0" has 30 characters, but the '0' makes it short, and so do 'I', 'O' and '1' at
// either end.
TEST(SyncKey, LongKeyNeedsMoreThan25AlphabetSymbols) {
  const std::string a25 = "ABCDEFGHJKLMNPQRSTUVWXYZ2";  // 25 alphabet symbols
  ASSERT_EQ(a25.size(), 25u);
  const LongCase cases[] = {
      {a25, false},
      {a25 + "3", true},
      {"abcd-efgh-jklm-npqr-stuv-wxyz-23", true},  // 26 after normalising
      {"abcd efgh jklm npqr stuv wxyz 2", false},  // 25 after normalising
      {a25 + "34567", true},                      // 30
      {a25 + "3456" + "0", false},                // 30 with a zero
      {a25 + "I", false},
      {a25 + "O", false},
      {a25 + "1", false},
      {"I" + a25, false},
      // Non-ASCII characters vanish and do not count.
      {a25 + "\xC3\x89", false},
      {"", false},
      {std::string(100, 'Z'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_long_key(c.key), c.is_long) << c.key;
}

// Seven groups of four plus six hyphens gives 34 characters, and 300 keys draw 300 × 28 = 8400
// symbols.
TEST(SyncKey, GeneratedKeysHaveSevenGroupsOfFourAlphabetSymbols) {
  std::set<char> seen;
  std::set<std::string> keys;
  for (int round = 0; round < 300; ++round) {
    std::string key = generate_long_sync_key();
    ASSERT_EQ(key.size(), 34u) << key;
    // pos counts from 1, so positions 5, 10, …, 30 are the separators.
    for (std::size_t pos = 1; pos <= key.size(); ++pos) {
      char c = key[pos - 1];
      if (pos % 5 == 0) {
        EXPECT_EQ(c, '-') << key << " position " << pos;
      } else {
        EXPECT_NE(kKeyAlphabet.find(c), std::string_view::npos) << key << " position " << pos;
        seen.insert(c);
      }
    }
    EXPECT_TRUE(is_long_key(key)) << key;
    keys.insert(key);
  }
  // Every one of the 300 keys must be distinct.
  EXPECT_EQ(keys.size(), 300u);
  // 8400 symbols drawn: every one of the 32 shows up unless the index is
  // taken from too few bits.
  EXPECT_EQ(seen.size(), kKeyAlphabet.size());
}

// Expected values computed independently with Python:
//   o = hashlib.pbkdf2_hmac('sha256', password, b"tessaro.q9.brine", 100000, 64)
//   enc_key = o[:32].hex(); mac_key = o[32:].hex()
//   group = hashlib.sha256(o[32:]).hexdigest()[:8]
//   sig = hmac.new(o[32:], "BVH01|hello wörld".encode(), 'sha256').hexdigest()
constexpr const char* kPassword = "ABCDEFGHJKLMNPQRSTUVWXYZ23";
constexpr const char* kEnc = "a3ba3d4fd0cec9dfa084dd449a42f10e08cbf7987d57ed3127a0dd54c1a89bc6";
constexpr const char* kMac = "5e78ca67d8c5d068576862d4e9918c2bca91760bf365e179dca9d33085c6c44f";
constexpr const char* kGroup = "6d8163c7";
constexpr const char* kSignedText = "BVH01|hello w\xC3\xB6rld";
constexpr const char* kSig = "e26cf331b98e669f99d928e5e1fd2ed119a87c6d843aa080fbcaab96d24b7a91";
// The same with the empty password.
constexpr const char* kEmptyEnc =
    "f3cfd7c9952305a7213bb9d60ef06070e724a8f9bd896dd99421f0cb59e962c3";
constexpr const char* kEmptyMac =
    "09990fb27fcd180c1a38cc8468db3b40fe44d28e28b1180d6873b0f41409b348";
constexpr const char* kEmptyGroup = "33846012";
constexpr const char* kEmptySig =
    "747df320ddd3a6ab7efbec146eeb21e2cab08ae7de5fbbabf1e2c1cc6e7e736e";

// derive_keys normalises first: this blank- and hyphen-separated text becomes kPassword, so the
// answers computed for kPassword apply.
TEST(DeriveKeys, MatchesPbkdf2KnownAnswer) {
  Keys k = derive_keys("abcd-efgh jklm-npqr stuv-wxyz-23");
  EXPECT_EQ(normalize_sync_key("abcd-efgh jklm-npqr stuv-wxyz-23"), kPassword);
  EXPECT_EQ(hex_lower(k.enc_key), kEnc);
  EXPECT_EQ(hex_lower(k.mac_key), kMac);
  EXPECT_EQ(k.group, kGroup);
}

TEST(DeriveKeys, KeysThatNormaliseAlikeGiveIdenticalKeys) {
  Keys a = derive_keys("Hello-World 42");
  Keys b = derive_keys("hello world42");
  Keys c = derive_keys("  HE-LL-O.WOR\xC3\xA9LD_4 2 ");
  for (const Keys* k : {&b, &c}) {
    EXPECT_EQ(k->group, a.group);
    EXPECT_EQ(k->enc_key, a.enc_key);
    EXPECT_EQ(k->mac_key, a.mac_key);
  }
  // Changing a single digit must change the group and both keys.
  Keys other = derive_keys("hello world43");
  EXPECT_NE(other.group, a.group);
  EXPECT_NE(other.enc_key, a.enc_key);
  EXPECT_NE(other.mac_key, a.mac_key);
  // The two keys come from different halves of the derived output, so they must differ.
  EXPECT_NE(a.enc_key, a.mac_key);
}

// Both texts normalise to nothing: the second holds only blanks, a hyphen and a non-ASCII letter,
// which is dropped. The empty key is not refused.
TEST(DeriveKeys, EmptyKeyIsDerivedLikeAnyOther) {
  for (const char* text : {"", " - \xC3\xA9 "}) {
    Keys k = derive_keys(text);
    EXPECT_EQ(hex_lower(k.enc_key), kEmptyEnc) << text;
    EXPECT_EQ(hex_lower(k.mac_key), kEmptyMac) << text;
    EXPECT_EQ(k.group, kEmptyGroup) << text;
    EXPECT_EQ(sign_text(k, kSignedText), kEmptySig) << text;
  }
}

// Derives the key set once for the whole suite; keys_ is valid only between SetUpTestSuite and
// TearDownTestSuite.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new Keys(derive_keys(kPassword)); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static Keys* keys_;
};
Keys* Signatures::keys_ = nullptr;

TEST_F(Signatures, SignTextMatchesHmacKnownAnswer) {
  EXPECT_EQ(sign_text(*keys_, kSignedText), kSig);
}

// check_text_signature accepts the digest in either case of hex, and nothing else that differs
// from it.
TEST_F(Signatures, CheckAcceptsOnlyTheExactDigest) {
  std::string sig = kSig;
  std::string upper = sig;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string flipped = sig;
  // Always changes the digit at index 10: a '0' becomes '1', anything else becomes '0'.
  flipped[10] = flipped[10] == '0' ? '1' : '0';

  struct Case {
    std::string text;
    std::string sig;
    bool valid;
  };
  // Lengths traced: 63 hex digits cannot decode, 62 give 31 bytes, 66 give 33, and a leading blank
  // makes the text not hex.
  const Case cases[] = {
      {kSignedText, sig, true},
      {kSignedText, upper, true},
      {kSignedText, sig.substr(0, 63), false},           // odd length
      {kSignedText, sig.substr(0, 62), false},           // 31 bytes
      {kSignedText, sig + "00", false},                  // 33 bytes
      {kSignedText, sig.substr(0, 62) + "zz", false},    // not hex
      {kSignedText, " " + sig.substr(1), false},
      {kSignedText, flipped, false},
      {kSignedText, "", false},
      {"BVH01|hello world", sig, false},                 // other text
      {std::string(kSignedText) + " ", sig, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_text_signature(*keys_, c.text, c.sig), c.valid) << c.text << " / " << c.sig;

  // The right text and digest are refused under a different key set.
  Keys other = derive_keys("another key");
  EXPECT_FALSE(check_text_signature(other, kSignedText, sig));
}

// Placement new into local storage lets the test read the key bytes after the destructor runs,
// without touching freed heap memory.
TEST(KeyMaterial, IsOverwrittenWhenDropped) {
  // The bytes of a destroyed key are looked at in the storage it had.
  alignas(Keys) unsigned char storage[sizeof(Keys)];
  Keys* k = new (storage) Keys(derive_keys("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345"));
  const std::uint8_t* enc = k->enc_key.data();
  const std::uint8_t* mac = k->mac_key.data();
  // If the derived key were all zeros, the check after destruction would pass without proving
  // anything.
  ASSERT_NE(std::count(enc, enc + 32, 0), 32);
  // Only the destructor runs; storage itself stays in place, so enc and mac still point at
  // readable bytes.
  k->~Keys();
  EXPECT_EQ(std::count(enc, enc + 32, 0), 32);
  EXPECT_EQ(std::count(mac, mac + 32, 0), 32);

  // Copies are whole, independent keys.
  Keys a = derive_keys("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345");
  // Copies a, then moves the copy: c must still hold whole keys that sign exactly as a does.
  Keys b = a;
  Keys c = std::move(b);
  EXPECT_EQ(c.enc_key, a.enc_key);
  EXPECT_EQ(c.mac_key, a.mac_key);
  EXPECT_EQ(sign_text(c, "x"), sign_text(a, "x"));
}

}  // namespace
}  // namespace brisvane
