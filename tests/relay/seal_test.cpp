// Relay keys and sealing: buckets, sealed payloads, frames, device id forms
// and the credentials, including one known answer computed apart from this
// code.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "lib/hex.hpp"
#include "relay/credentials.hpp"
#include "relay/seal.hpp"
#include "support/temp_dir.hpp"

namespace brisvane {
namespace {

using testing::TempDir;

// The MAC key holds bytes 1 to 32, the same key the openssl known answer below is computed from;
// group and enc_key are set only so that every field has a fixed value.
Keys fixed_keys() {
  Keys k;
  k.group = "abcdef01";
  for (int i = 0; i < 32; ++i) k.mac_key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
  k.enc_key.fill(0x55);
  return k;
}

// value() is only reached for hex this file writes itself; a 16-byte input fills the array
// exactly, and a shorter one would leave the tail as zeros.
std::array<std::uint8_t, 16> iv_of(std::string_view hex) {
  auto bytes = hex_decode(hex).value();
  std::array<std::uint8_t, 16> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Up to 1 MiB a size rounds up to a power of two no smaller than 512, and above that to the next
// whole MiB. For example, 513 goes to 1024 and 3 MiB + 1 goes to 4 MiB.
TEST(Bucket, EdgesOfEachRange) {
  constexpr std::uint64_t kMiB = 1048576;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t n, bucket;
  } cases[] = {
      {0, 512},         {1, 512},           {512, 512},           {513, 1024},          {1024, 1024},
      {1025, 2048},     {kMiB, kMiB},       {kMiB + 1, 2 * kMiB}, {3 * kMiB, 3 * kMiB}, {3 * kMiB + 1, 4 * kMiB},
      // Near the top it saturates at the largest whole MiB instead of wrapping.
      {max, max / kMiB * kMiB}, {max / kMiB * kMiB, max / kMiB * kMiB},
  };
  // Streaming n into the failure message names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(bucket(c.n), c.bucket) << c.n;
}

// Known answer. Independently computed with the openssl command-line tool:
//   MAC=0102…1f20 (bytes 1 to 32)
//   printf 'brisvane relay seal v1' | openssl dgst -sha256 -mac HMAC -macopt hexkey:$MAC
//     -> 299cc00679d36f18a0dd61829d77b2fba6b491bf38c15bdd04f41a87289db374 (seal key)
//   printf 'brisvane relay group v1' | openssl dgst -sha256 -mac HMAC -macopt hexkey:$MAC
//     -> 428b265f04d14feff58fa70d658b795b2cdd8df95131f3c5328f18a82dbaeae4 (group secret)
//   { printf '{"hello":"relay"}'; head -c 495 /dev/zero; } > plain.bin
//   openssl enc -aes-256-ctr -K <seal key> -iv 0011223344556677fffffffffffffffe -nosalt -nopad
//     -in plain.bin -out ct.bin
//   frame = aabbccddeeff00112233445566778899 ‖ IV ‖ ct.bin
// The IV's low 64 bits overflow after two blocks, so the counter must carry
// into the high half as a 128-bit big-endian number.
constexpr std::string_view kGoldenFrame =
    "aabbccddeeff001122334455667788990011223344556677fffffffffffffffea39c9ffacbd9b2476e610106e1e341ec"
    "3ca7420af72d09f421278db59095c1142e822d7021215e22ecc19b2fef5082849ad07ca0ece3f1f2b0ee3d010a07722d"
    "e0432cbf3e0441c734f909a20c9ff048ee6f7542ffd6500d7db285ad5b6861ea38db41bf70acfbff414708dd8574881a"
    "1e25a2205634a2a86e52ba7c029e99fbedc6545670e02873c18530c73ac96e3848f478db42d895621a6c54a210522ef2"
    "bd2b77b58fe32a30f2ad6d27b01b6125272f83232e6bd483616318e8b89dbf15c96edb7881be9dbe6cb9f8bf2c02a629"
    "288b8b5d0c4ce5a7d9aa02b8eda222cc2acf77429010807b52ef8a387ba1115dcfea560cf3aacc567a886e212515d6b1"
    "c6cfae34f748687bd759e65a063ac6f1fffe5e2b5a9526d6e6eee2d9620a5cd447788fa88dd3f5e8192ad2fa4c119f3d"
    "e8e5d0d3b24bd2ad49cc182969d198b415c249714006fca78e058b4f63184bf9c7f27ad707d8c9063d00337e0e609443"
    "19dd06535a707395e98d0921a3a2f4639fef47f7c962b943ad73abd315356757457ef3c8deaebbd4784e418912079cbf"
    "bc3b9584560cf1b08b1c4311ccc1974fc0ca1c54f389b64858db6ca3b63d9ee869dd2c8a2f188d312624f904ab3fc40e"
    "c7c5f000f8781a265e3e430ffec66e8baee7ecf55e996472b0629c72f738eda7767d88ad64b98de1808551469ff4c752"
    "63176b5397e24b37d68d2e2cc201cb59";

TEST(Seal, KnownAnswerFrameByteForByte) {
  const Keys keys = fixed_keys();
  const std::string plain = R"({"hello":"relay"})";
  // A fixed IV makes the output deterministic. The 17 plaintext bytes are padded with zeros to the
  // 512-byte bucket, which is why the openssl input appends 495 zero bytes.
  const Bytes sealed = relay_seal_with_iv(keys, as_bytes(plain), iv_of("0011223344556677fffffffffffffffe"));
  const DeviceIdBytes to = parse_uuid_bytes("aabbccdd-eeff-0011-2233-445566778899").value();
  // A frame is the 16 device id bytes followed by the sealed bytes, which are the IV and then the
  // ciphertext.
  EXPECT_EQ(hex_lower(relay_frame(to, sealed)), kGoldenFrame);
  // The group secret is the HMAC of the group label under the MAC key, so this checks the second
  // openssl line.
  EXPECT_EQ(hex_lower(hmac_label(keys, kRelayGroupLabel)),
            "42842f28f493ba3231523e2faa64b90e777f62c9e77c6ab4ed743ebd1cd5ac54");
  // The label lengths pin the exact label bytes: a trailing space or a terminator would change
  // both known answers.
  EXPECT_EQ(kRelayGroupLabel.size(), 23u);
  EXPECT_EQ(kRelaySealLabel.size(), 22u);
}

TEST(Seal, RoundTripsPadToTheBucketAndUseFreshIvs) {
  const Keys keys = fixed_keys();
  for (std::size_t n : {0u, 1u, 512u, 600u, 5000u}) {
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const Bytes a = relay_seal(keys, plain), b = relay_seal(keys, plain);
    // Sealed output is always the 16-byte IV plus the bucket size, whatever the length within the
    // bucket.
    ASSERT_EQ(a.size(), 16 + bucket(n)) << n;
    // Two seals of the same input must differ, because each call draws its own IV.
    EXPECT_NE(a, b) << "same IV twice for " << n;
    for (const Bytes& sealed : {a, b}) {
      Bytes opened = relay_unseal(keys, sealed);
      ASSERT_EQ(opened.size(), bucket(n));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened.begin()));
      // Everything past the plaintext is the zero padding. Unsealing returns the whole bucket, and
      // the caller has to know the real length.
      EXPECT_TRUE(std::all_of(opened.begin() + static_cast<std::ptrdiff_t>(n), opened.end(),
                              [](std::uint8_t x) { return x == 0; }));
    }
  }
  // 0 bytes fill a 512-byte bucket, giving 512 + 16 = 528. 600 bytes round up to 1024, giving 1024
  // + 16 = 1040.
  EXPECT_EQ(relay_seal(keys, {}).size(), 528u);
  EXPECT_EQ(relay_seal(keys, Bytes(600)).size(), 1040u);
}

TEST(Seal, WrongKeyAndFlippedByteGiveNoise) {
  const Keys keys = fixed_keys();
  Keys other = keys;
  // Flipping one bit of the MAC key changes the derived seal key entirely.
  other.mac_key[0] ^= 1;
  const std::string plain = R"({"kind":"hello"})";
  const Bytes sealed = relay_seal(keys, as_bytes(plain));

  const Bytes wrong = relay_unseal(other, sealed);
  // Unsealing does no authentication, so a wrong key still yields a full bucket of bytes rather
  // than an error.
  ASSERT_EQ(wrong.size(), 512u);
  EXPECT_NE(std::string(wrong.begin(), wrong.begin() + 16), plain.substr(0, 16));

  // A flipped IV byte changes every block; a flipped body byte that one byte.
  Bytes iv_flipped = sealed;
  iv_flipped[3] ^= 0x80;
  const Bytes iv_opened = relay_unseal(keys, iv_flipped);
  EXPECT_NE(std::string(iv_opened.begin(), iv_opened.begin() + 16), plain.substr(0, 16));
  Bytes body_flipped = sealed;
  body_flipped[16] ^= 0x01;
  // In CTR mode a ciphertext bit flip flips the same plaintext bit. Byte 16 is the first byte
  // after the IV, so it lands on plaintext byte 0, the '{'.
  EXPECT_EQ(relay_unseal(keys, body_flipped)[0], static_cast<std::uint8_t>('{' ^ 0x01));
}

TEST(Frame, ShortFramesAreRefusedAndPartsSplit) {
  EXPECT_FALSE(split_relay_frame(Bytes(0)).has_value());
  // 32 bytes is the minimum: 16 bytes of device id plus a 16-byte IV with no body.
  EXPECT_FALSE(split_relay_frame(Bytes(31)).has_value());
  Bytes frame(32);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  auto parts = split_relay_frame(frame);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->device[15], 15);
  ASSERT_EQ(parts->sealed.size(), 16u);
  // The sealed part starts right after the device id, at offset 16, so its first byte here holds
  // the value 16.
  EXPECT_EQ(parts->sealed[0], 16);
  // 32 bytes unseal to an empty plaintext.
  EXPECT_TRUE(relay_unseal(fixed_keys(), parts->sealed).empty());
}

TEST(DeviceId, TextChecksAndTheWayBack) {
  const std::string lower = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(is_uuid_text(lower));
  EXPECT_TRUE(is_uuid_text(upper));
  // The bad forms are, in order: too short, too long, a dash moved, a non-hex digit, only dashes,
  // a '+' where a dash belongs, and empty. Each must fail both the check and the parse.
  for (const std::string& bad : std::vector<std::string>{lower.substr(1), lower + "0", "0a1b2c3d4-e5f-4a6b-8c7d-9e0f1a2b3c4d",
                          "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g", std::string(36, '-'),
                          "0a1b2c3d-4e5f-4a6b-8c7d+9e0f1a2b3c4d", std::string()}) {
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
    EXPECT_FALSE(parse_uuid_bytes(bad).has_value()) << bad;
  }
  auto a = parse_uuid_bytes(lower), b = parse_uuid_bytes(upper);
  ASSERT_TRUE(a && b);
  // Parsing ignores case, so both spellings give the same bytes.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)[0], 0x0a);
  EXPECT_EQ((*a)[15], 0x4d);
  // Turning the bytes back into text always gives lower case, whatever case was parsed.
  EXPECT_EQ(uuid_text_of(*b), lower);
}

Settings settings_with(std::optional<bool> remote, std::string key) {
  Settings s;
  // The mixed-case id shows that credentials carry the id exactly as stored, with no case folding.
  s.device_id = "Device-As-Stored";
  s.device_name = "desk";
  s.use_remote = remote;
  s.sync_key = std::move(key);
  return s;
}

// Credentials are refused when remote is switched off, when the sync key is the 14-character short
// form, or when there are no keys. An unset use_remote counts as wanted.
TEST(Credentials, BuiltOnlyWhenRemoteIsWantedWithALongKeyAndKeys) {
  const std::string long_key = "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345";
  auto keys = std::make_shared<const Keys>(fixed_keys());
  struct Case {
    std::optional<bool> remote;
    std::string key;
    bool with_keys, built;
  } cases[] = {
      {false, long_key, true, false},
      {std::nullopt, long_key, true, true},
      {true, long_key, true, true},
      {true, "ABCD-EFGH-JKLM", true, false},
      {true, long_key, false, false},
  };
  for (const Case& c : cases) {
    auto cred = relay_credentials_for(settings_with(c.remote, c.key), c.with_keys ? keys : nullptr);
    // value_or(2) prints an unset switch as 2, so it stays distinct from false (0) and true (1).
    EXPECT_EQ(cred.has_value(), c.built) << c.key << " remote " << c.remote.value_or(2);
    if (cred) {
      EXPECT_EQ(cred->device_id, "Device-As-Stored");
      // This is the group secret from the known answer, because fixed_keys carries the same MAC
      // key.
      EXPECT_EQ(cred->group_secret, "42842f28f493ba3231523e2faa64b90e777f62c9e77c6ab4ed743ebd1cd5ac54");
      EXPECT_EQ(cred->keys, keys);
    }
  }
}

TEST(Credentials, ComparedOnGroupSecretAndIdOnly) {
  const std::string long_key = "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345";
  auto keys = std::make_shared<const Keys>(fixed_keys());
  Keys changed = fixed_keys();
  changed.mac_key[31] ^= 0xff;
  auto other_keys = std::make_shared<const Keys>(changed);

  Settings s = settings_with(true, long_key);
  auto base = relay_credentials_for(s, keys).value();
  Settings renamed = s;
  renamed.device_name = "another name";
  // The device name plays no part in the comparison, so renaming keeps the same credentials.
  EXPECT_TRUE(same_relay_credentials(base, relay_credentials_for(renamed, keys).value()));
  // The keys themselves are not compared, only what the service sees.
  Keys same_secret = fixed_keys();
  same_secret.enc_key.fill(0);
  // enc_key does not feed the group secret, so zeroing it leaves the credentials equal.
  EXPECT_TRUE(same_relay_credentials(base, relay_credentials_for(s, std::make_shared<const Keys>(same_secret)).value()));
  // Changing the last MAC key byte changes the group secret derived from it.
  EXPECT_FALSE(same_relay_credentials(base, relay_credentials_for(s, other_keys).value()));
  Settings other_id = s;
  other_id.device_id = "device-as-stored";
  // The device id is compared case-sensitively.
  EXPECT_FALSE(same_relay_credentials(base, relay_credentials_for(other_id, keys).value()));
}

TEST(Credentials, FromTheEngineFollowTheKeyAndTheRemoteSwitch) {
  TempDir dir;
  auto engine = engine_new(dir.path(), [](const EngineEvent&) {});
  EXPECT_FALSE(relay_credentials(*engine).has_value());  // no key
  ASSERT_TRUE(set_key_blocking(*engine, "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345"));
  auto first = relay_credentials(*engine);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->device_id, settings_snapshot(*engine).device_id);
  // A sync key that differs only in its first group still gives a different group secret.
  ASSERT_TRUE(set_key_blocking(*engine, "ZZZZ-EFGH-JKLM-NPQR-STUV-WXYZ-2345"));
  auto second = relay_credentials(*engine);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(same_relay_credentials(*first, *second));
  // Switching remote off drops the credentials even though a key is still set.
  ASSERT_TRUE(update_settings(*engine, [](Settings& s) { s.use_remote = false; }));
  EXPECT_FALSE(relay_credentials(*engine).has_value());
}

}  // namespace
}  // namespace brisvane
