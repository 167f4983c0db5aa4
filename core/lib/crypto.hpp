// Thin wrappers over OpenSSL for the primitives the protocols use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/bytes.hpp"

namespace brisvane {

using Digest32 = std::array<std::uint8_t, 32>;

Digest32 sha256(ByteSpan data);

// Streaming HMAC-SHA256. finish() may be called once.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteSpan key);
  ~HmacSha256();
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  void update(ByteSpan data);
  Digest32 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest32 hmac_sha256(ByteSpan key, ByteSpan data);

void pbkdf2_hmac_sha256(ByteSpan password, ByteSpan salt, unsigned iterations,
                        MutableByteSpan out);

// Streaming AES-256 in counter mode with a 128-bit big-endian counter that
// starts at the IV. The keystream continues across calls, whatever their
// sizes; encryption and decryption are the same operation.
class AesCtr {
 public:
  AesCtr(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv);
  ~AesCtr();
  AesCtr(AesCtr&&) noexcept;
  AesCtr& operator=(AesCtr&&) noexcept;
  AesCtr(const AesCtr&) = delete;
  AesCtr& operator=(const AesCtr&) = delete;

  void apply(MutableByteSpan data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Compares without an early exit; different lengths are simply unequal.
bool constant_time_equal(ByteSpan a, ByteSpan b);

}  // namespace brisvane
