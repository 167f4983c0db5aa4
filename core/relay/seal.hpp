// What travels through the relay service: payloads sealed with a key derived
// from the sync key (so the service cannot read them), padded to a few size
// buckets (so it learns little from their lengths), and the binary frame that
// carries one sealed payload between two devices. Also the two forms of a
// device id (UUID text and 16 bytes) that frames and texts use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/bytes.hpp"
#include "lib/crypto.hpp"
#include "lib/hex.hpp"  // is_uuid_text, the text form of a device id
#include "lib/keys.hpp"

namespace brisvane {

// Fixed texts that only serve as HMAC messages; every device must use the
// same two, or they cannot find or read each other through the relay.
inline constexpr std::string_view kRelayGroupLabel = "brisvane relay group v1";  // 23 bytes
inline constexpr std::string_view kRelaySealLabel = "brisvane relay seal v1";    // 22 bytes

inline constexpr std::size_t kSealIvSize = 16;
inline constexpr std::size_t kDeviceIdBytes = 16;
// A frame carries the device id bytes, then at least an IV.
inline constexpr std::size_t kMinFrameSize = kDeviceIdBytes + kSealIvSize;

using DeviceIdBytes = std::array<std::uint8_t, kDeviceIdBytes>;
// The recipient that addresses every other device of the group.
inline constexpr DeviceIdBytes kWholeGroup{};

// HMAC-SHA256 keyed with the keys' mac_key over `label`.
Digest32 hmac_label(const Keys& keys, std::string_view label);

// The padded size of a payload of n bytes: 512 up to 512; the next power of
// two up to 1 MiB; above, n rounded up to a whole MiB (saturating at the
// largest multiple of 1 MiB that fits).
std::uint64_t bucket(std::uint64_t n);

// The keystream of a sealed payload: AES-256-CTR under the seal key, counter
// starting at `iv` read as a 128-bit big-endian number.
AesCtr relay_seal_cipher(const Keys& keys, std::span<const std::uint8_t, 16> iv);

// IV, then the plaintext padded with zeros to bucket(size), encrypted.
Bytes relay_seal(const Keys& keys, ByteSpan plaintext);
// The same with a given IV (for known-answer tests).
Bytes relay_seal_with_iv(const Keys& keys, ByteSpan plaintext, std::span<const std::uint8_t, 16> iv);
// The plaintext followed by its padding: size - 16 bytes. Nothing checks
// integrity here; a payload sealed under another key opens to noise, which
// the next layer refuses. `sealed` must hold at least 16 bytes.
Bytes relay_unseal(const Keys& keys, ByteSpan sealed);

// Recipient (or, when received, sender) bytes, then the sealed payload.
Bytes relay_frame(const DeviceIdBytes& device, ByteSpan sealed);

struct FrameParts {
  DeviceIdBytes device;
  ByteSpan sealed;
};
// The parts of a received frame; nothing when it is shorter than 32 bytes.
std::optional<FrameParts> split_relay_frame(ByteSpan frame);

// The 16 bytes of a device id's text (is_uuid_text, lib/hex.hpp).
std::optional<DeviceIdBytes> parse_uuid_bytes(std::string_view text);
// The lowercase 8-4-4-4-12 text of 16 bytes.
std::string uuid_text_of(const DeviceIdBytes& bytes);

}  // namespace brisvane
