/*
 * Seals relay payloads and builds the frames that carry them. relay_seal draws a random IV and
 * hands off to relay_seal_with_iv, which writes the IV, the plaintext and zero padding up to
 * bucket(size) into one buffer and encrypts everything after the IV. relay_unseal applies the same
 * keystream to reverse it. The seal key is an HMAC of a fixed label under the keys' mac_key, and
 * device ids convert between dashed hex text and their 16 bytes.
 */
#include "relay/seal.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "lib/hex.hpp"
#include "lib/random.hpp"

namespace brisvane {

namespace {

constexpr std::uint64_t kSmallBucket = 512;
constexpr std::uint64_t kMiB = 1048576;


}  // namespace

Digest32 hmac_label(const Keys& keys, std::string_view label) { return hmac_sha256(keys.mac_key, as_bytes(label)); }

// For example, 700 bytes pad to 1024 (bit_ceil), and 1 MiB + 1 byte pads to 2 MiB.
std::uint64_t bucket(std::uint64_t n) {
  if (n <= kSmallBucket) return kSmallBucket;
  if (n <= kMiB) return std::bit_ceil(n);
  // Rounds up with a division and a remainder check, so it never computes n + kMiB - 1, which
  // could overflow for n near the maximum.
  const std::uint64_t whole = n / kMiB + (n % kMiB != 0 ? 1 : 0);
  // whole * kMiB would overflow here, so the result saturates at the largest multiple of 1 MiB
  // instead.
  if (whole > std::numeric_limits<std::uint64_t>::max() / kMiB) return std::numeric_limits<std::uint64_t>::max() / kMiB * kMiB;
  return whole * kMiB;
}

AesCtr relay_seal_cipher(const Keys& keys, std::span<const std::uint8_t, 16> iv) {
  Digest32 seal_key = hmac_label(keys, kRelaySealLabel);
  AesCtr cipher(seal_key, iv);
  // The derived key is wiped as soon as the cipher is built, so this local copy does not outlive
  // the call.
  wipe_secret(seal_key);
  return cipher;
}

Bytes relay_seal_with_iv(const Keys& keys, ByteSpan plaintext, std::span<const std::uint8_t, 16> iv) {
  const std::uint64_t padded = bucket(plaintext.size());
  // Zero-initialised: the bytes between the end of the plaintext and the bucket size are the zero
  // padding that gets encrypted.
  Bytes out(kSealIvSize + padded, 0);
  std::copy(iv.begin(), iv.end(), out.begin());
  std::copy(plaintext.begin(), plaintext.end(), out.begin() + kSealIvSize);
  relay_seal_cipher(keys, iv).apply(MutableByteSpan(out).subspan(kSealIvSize));
  return out;
}

Bytes relay_seal(const Keys& keys, ByteSpan plaintext) {
  const auto iv = random_bytes16();
  return relay_seal_with_iv(keys, plaintext, iv);
}

Bytes relay_unseal(const Keys& keys, ByteSpan sealed) {
  // Input too short to hold an IV gives an empty result instead of reading past the end.
  if (sealed.size() < kSealIvSize) return {};
  Bytes out(sealed.begin() + kSealIvSize, sealed.end());
  // In CTR mode, applying the keystream again decrypts, so opening uses the same call as sealing;
  // the padding stays in the output.
  relay_seal_cipher(keys, sealed.first<kSealIvSize>()).apply(out);
  return out;
}

Bytes relay_frame(const DeviceIdBytes& device, ByteSpan sealed) {
  Bytes out;
  out.reserve(device.size() + sealed.size());
  out.insert(out.end(), device.begin(), device.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

std::optional<FrameParts> split_relay_frame(ByteSpan frame) {
  if (frame.size() < kMinFrameSize) return std::nullopt;
  FrameParts parts;
  std::copy_n(frame.begin(), kDeviceIdBytes, parts.device.begin());
  // sealed is a view into frame, so frame must outlive the returned parts.
  parts.sealed = frame.subspan(kDeviceIdBytes);
  return parts;
}

std::optional<DeviceIdBytes> parse_uuid_bytes(std::string_view text) {
  if (!is_uuid_text(text)) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  // Dropping the dashes leaves the 32 hex digits that hex_decode turns into 16 bytes.
  for (char c : text)
    if (c != '-') digits.push_back(c);
  auto decoded = hex_decode(digits);
  if (!decoded || decoded->size() != kDeviceIdBytes) return std::nullopt;
  DeviceIdBytes out;
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

std::string uuid_text_of(const DeviceIdBytes& bytes) {
  const std::string hex = hex_lower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace brisvane
