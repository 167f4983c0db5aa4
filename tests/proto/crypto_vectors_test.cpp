// Known answers for the primitives under the transfer stream. Every expected
// value was computed outside this code base (python3 hashlib/hmac and the
// openssl command line); the commands are noted with each table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/crypto.hpp"
#include "lib/hex.hpp"
#include "lib/keys.hpp"
#include "proto/transfer.hpp"
#include "transfer_fixtures.hpp"

namespace brisvane {
namespace {

using test::from_hex;
using test::pattern;

// python3: n = normalised key; out = hashlib.pbkdf2_hmac('sha256', n.encode(),
//   b'tessaro.q9.brine', 100000, 64); enc = out[:32]; mac = out[32:];
//   group = hashlib.sha256(mac).hexdigest()[:8]
// cross-checked: openssl kdf -keylen 64 -kdfopt digest:SHA256
//   -kdfopt pass:AB3DEFGHJKLM2345 -kdfopt salt:tessaro.q9.brine -kdfopt iter:100000 PBKDF2
constexpr std::string_view kSampleEnc = "b1b36e4eb17c49b482a969d71ff49f8536158f4ef64c3db0d9532dc91f3cf469";
constexpr std::string_view kSampleMac = "8320ddb5322c1a35130bc1dc3db47fb20724fbcadcfd8b66bba65ef3c4b4a2e9";
constexpr std::string_view kSampleGroup = "18ee2a61";

TEST(CryptoVectors, DeriveKeysMatchesPbkdf2OfTheNormalisedKey) {
  // Same symbols in another case and with other separators: same keys.
  for (std::string_view text : {"ab3d-EFGH jkLm 2345", "AB3DEFGHJKLM2345", "ab3d efgh-jklm.2345"}) {
    SCOPED_TRACE(text);
    Keys k = derive_keys(text);
    EXPECT_EQ(hex_lower(k.enc_key), kSampleEnc);
    EXPECT_EQ(hex_lower(k.mac_key), kSampleMac);
    EXPECT_EQ(k.group, kSampleGroup);
  }
  Keys other = derive_keys("AB3DEFGHJKLM2346");
  EXPECT_NE(hex_lower(other.enc_key), kSampleEnc);
  EXPECT_NE(other.group, kSampleGroup);
}

struct HmacCase {
  const char* name;
  Bytes key;
  std::string data;
  std::string_view mac;
};

// RFC 4231 test cases 1, 2, 6 and 7 (6 and 7: 131-byte key, longer than a
// block); re-computed with python3 hmac.new(key, data, hashlib.sha256) and,
// for case 1, echo -n "Hi There" | openssl dgst -sha256 -mac HMAC
//   -macopt hexkey:0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b
std::vector<HmacCase> rfc4231_cases() {
  return {
      {"case1", Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case2", Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case6", Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case7", Bytes(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
}

TEST(CryptoVectors, HmacSha256Rfc4231WholeAndInPieces) {
  for (const auto& c : rfc4231_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_lower(hmac_sha256(c.key, as_bytes(c.data))), c.mac);
    // The streaming state must give the same tag however the data is cut.
    HmacSha256 h(c.key);
    ByteSpan d = as_bytes(c.data);
    std::size_t step = 1;
    while (!d.empty()) {
      std::size_t n = std::min(step, d.size());
      h.update(d.first(n));
      d = d.subspan(n);
      step = step * 3 + 1;
    }
    EXPECT_EQ(hex_lower(h.finish()), c.mac);
  }
}

// Applies the cipher in pieces of the given sizes (cycled) to a copy of `in`.
Bytes ctr_in_pieces(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv,
                    ByteSpan in, const std::vector<std::size_t>& pieces) {
  Bytes out(in.begin(), in.end());
  AesCtr ctr(key, iv);
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < out.size(); ++i) {
    std::size_t n = std::min(pieces[i % pieces.size()], out.size() - pos);
    ctr.apply(MutableByteSpan(out).subspan(pos, n));
    pos += n;
  }
  return out;
}

const std::vector<std::vector<std::size_t>> kPieceCycles = {
    {64}, {1}, {7, 9}, {15, 17, 3}, {16}, {31, 1, 33}};

TEST(CryptoVectors, AesCtrNistSp80038aF55) {
  // NIST SP 800-38A F.5.5 CTR-AES256.Encrypt; also
  // openssl enc -aes-256-ctr -K 603deb10...0914dff4 -iv f0f1...feff
  const Bytes key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Bytes plain = from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string_view cipher =
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";
  for (const auto& pieces : kPieceCycles) {
    SCOPED_TRACE(testing::PrintToString(pieces));
    Bytes out = ctr_in_pieces(std::span<const std::uint8_t, 32>(key.data(), 32),
                              std::span<const std::uint8_t, 16>(iv.data(), 16), plain, pieces);
    EXPECT_EQ(hex_lower(out), cipher);
    // Decryption is the same operation.
    Bytes back = ctr_in_pieces(std::span<const std::uint8_t, 32>(key.data(), 32),
                               std::span<const std::uint8_t, 16>(iv.data(), 16), out, pieces);
    EXPECT_EQ(back, plain);
  }
}

struct CarryCase {
  const char* name;
  std::string_view iv;
  std::size_t length;
  std::string_view cipher;
};

// Key: enc_key of the sample sync key; plaintext: bytes i % 251 for i = 0..99.
//   python3 -c "import sys; sys.stdout.buffer.write(bytes(i%251 for i in range(100)))" > pt
//   openssl enc -aes-256-ctr -K <kSampleEnc> -iv <iv> -in pt | head -c <length>
// The counter is one 128-bit number: from ...ffffffffffffffff the next block's
// counter carries into the high 64 bits, and all-ones wraps to zero.
std::vector<CarryCase> carry_cases() {
  return {
      {"low64_carry", "0000000000000000ffffffffffffffff", 100,
       "670856866ae1813c97fe759a95e65bfd3e830b1c701d3f5bb6b0280fbdc4739f"
       "5c83fca1a5308cf71761ad2f657cec26590a79ef3fffb6609dd3f0b147f630b5"
       "3aae9ad2c17cbf1d38c34d233cd8e608709becbe928d19d344bb7c6036a7e967"
       "f7f82b30"},
      {"full_wrap", "ffffffffffffffffffffffffffffffff", 48,
       "5ac26c569b55fe0cd1525c75f743d9052ae1cf871c4de6ce2ab7a149fbc57df6"
       "a5ded43ac98665f1f162f40f9ce95047"},
  };
}

TEST(CryptoVectors, AesCtrCounterCarriesAcrossAllBits) {
  const Bytes key = from_hex(kSampleEnc);
  const Bytes plain = pattern(100);
  for (const auto& c : carry_cases()) {
    const Bytes iv = from_hex(c.iv);
    for (const auto& pieces : kPieceCycles) {
      SCOPED_TRACE(std::string(c.name) + " " + testing::PrintToString(pieces));
      Bytes out = ctr_in_pieces(std::span<const std::uint8_t, 32>(key.data(), 32),
                                std::span<const std::uint8_t, 16>(iv.data(), 16),
                                ByteSpan(plain).first(c.length), pieces);
      EXPECT_EQ(hex_lower(out), c.cipher);
    }
  }
}

TEST(CryptoVectors, StreamWrappersUseTheRightHalfOfTheKeys) {
  const Keys& k = test::sample_keys();
  HmacSha256 h = hmac_with_mac_key(k);
  h.update(as_bytes("Hi There"));
  // python3: hmac.new(bytes.fromhex(kSampleMac), b"Hi There", hashlib.sha256).hexdigest()
  EXPECT_EQ(hex_lower(h.finish()),
            "f6e9db4dc0cf5e6c2bda5dbb79fa4ce99b164d356138d694ee6d1bf9de5fde1e");

  const Bytes iv = from_hex(carry_cases()[0].iv);
  AesCtr ctr = aes_ctr_with_enc_key(k, std::span<const std::uint8_t, 16>(iv.data(), 16));
  Bytes data = pattern(100);
  ctr.apply(data);
  EXPECT_EQ(hex_lower(data), carry_cases()[0].cipher);
}

}  // namespace
}  // namespace brisvane
