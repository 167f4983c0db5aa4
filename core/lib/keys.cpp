/*
 * Normalises sync keys, makes new random long keys, and turns a key into an encryption key, a MAC
 * key and a short group id. derive_keys runs normalize_sync_key first, so keys that differ only in
 * case or separators give the same keys. Intermediate secrets are wiped before returning. The text
 * signatures are HMAC-SHA256 under the derived MAC key.
 */
#include "lib/keys.hpp"

#include "lib/crypto.hpp"
#include "lib/hex.hpp"
#include "lib/random.hpp"

#include <openssl/crypto.h>

namespace brisvane {

namespace {
// One fixed salt for every derivation, so the same normalised key always yields the same Keys.
constexpr std::string_view kSalt = "tessaro.q9.brine";
constexpr unsigned kIterations = 100000;
}  // namespace

SecretKey32::~SecretKey32() { wipe_secret(*this); }

void wipe_secret(MutableByteSpan bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::string normalize_sync_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c >= 'a' && c <= 'z') {
      // Lower case is mapped to upper case, and every other character, such as "-" or a space, is
      // dropped: "ab-cd 2" becomes "ABCD2".
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

bool is_long_key(std::string_view key) {
  std::string n = normalize_sync_key(key);
  // A generated key normalises to 28 symbols and passes. Letters and digits missing from the
  // alphabet (I, O, 0, 1) make the loop below return false.
  if (n.size() <= 25) return false;
  for (char c : n)
    if (kKeyAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

std::string generate_long_sync_key() {
  std::array<std::uint8_t, 28> bytes{};
  random_fill(bytes);
  std::string out;
  out.reserve(34);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0 && i % 4 == 0) out.push_back('-');
    // The low 5 bits index the 32-symbol alphabet. A hyphen goes before symbols 4, 8, …, 24,
    // giving 6 hyphens, so 28 + 6 = 34 characters, as reserved.
    out.push_back(kKeyAlphabet[bytes[i] & 31]);
  }
  return out;
}

Keys derive_keys(std::string_view key) {
  std::string password = normalize_sync_key(key);
  std::array<std::uint8_t, 64> out{};
  pbkdf2_hmac_sha256(as_bytes(password), as_bytes(kSalt), kIterations, out);
  Keys k;
  // The first 32 derived bytes become the encryption key and the last 32 the MAC key.
  std::copy(out.begin(), out.begin() + 32, k.enc_key.begin());
  std::copy(out.begin() + 32, out.end(), k.mac_key.begin());
  wipe_secret(out);
  wipe_secret(MutableByteSpan(reinterpret_cast<std::uint8_t*>(password.data()), password.size()));
  Digest32 d = sha256(k.mac_key);
  // The group is the first 4 bytes of SHA-256 of the MAC key, as 8 hex characters.
  k.group = hex_lower(ByteSpan(d.data(), 4));
  return k;
}

std::string sign_text(const Keys& keys, std::string_view text) {
  return hex_lower(hmac_sha256(keys.mac_key, as_bytes(text)));
}

bool check_text_signature(const Keys& keys, std::string_view text, std::string_view sig) {
  auto raw = hex_decode(sig);
  // Malformed hex or a wrong length is rejected before any comparison.
  if (!raw || raw->size() != 32) return false;
  Digest32 want = hmac_sha256(keys.mac_key, as_bytes(text));
  return constant_time_equal(*raw, want);
}

}  // namespace brisvane
