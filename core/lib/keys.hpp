// Sync keys and everything derived from them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/bytes.hpp"

namespace brisvane {

inline constexpr std::string_view kKeyAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// 32 bytes of key material, overwritten when dropped so that no copy of a
// key lingers in freed memory (or a core file). Used like the array it is.
struct SecretKey32 : std::array<std::uint8_t, 32> {
  SecretKey32() : std::array<std::uint8_t, 32>{} {}
  SecretKey32(const SecretKey32&) = default;
  SecretKey32& operator=(const SecretKey32&) = default;
  ~SecretKey32();
};

// Overwrites `bytes` in a way the compiler may not leave out.
void wipe_secret(MutableByteSpan bytes);

// What a sync key yields. Immutable once derived.
struct Keys {
  std::string group;      // 8 lowercase hex characters
  SecretKey32 enc_key{};  // AES-256 key of transfer bodies
  SecretKey32 mac_key{};  // HMAC key of tags and signatures
};

// Keeps ASCII letters and digits only, upper-cased.
std::string normalize_sync_key(std::string_view key);
// More than 25 symbols after normalising, every one from the key alphabet.
bool is_long_key(std::string_view key);
// 28 random symbols in seven groups of four joined by "-".
std::string generate_long_sync_key();
// PBKDF2-HMAC-SHA256 over the normalised key; slow on purpose (100000 rounds).
Keys derive_keys(std::string_view key);

// HMAC-SHA256 of the text under mac_key, as 64 lowercase hex characters.
std::string sign_text(const Keys& keys, std::string_view text);
// True when sig is hex of exactly 32 bytes equal to the text's HMAC, compared
// in constant time.
bool check_text_signature(const Keys& keys, std::string_view text, std::string_view sig);

}  // namespace brisvane
