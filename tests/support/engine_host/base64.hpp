// Standard base64 (RFC 4648, with padding) for the engine host's JSON lines:
// clip bytes travel in "data_base64" both ways.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::engine_host {

// The index of each character in this string is its six-bit value, and base64_decode builds its
// reverse table from the same string.
inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Four characters for every started group of three bytes; for example, 5 bytes reserve (7 / 3) *
  // 4 = 8.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Three bytes are packed big-endian into 24 bits, then cut into four six-bit indices from the
    // top.
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  // One or two bytes are left over. The missing low byte stays zero, and each missing byte turns
  // one trailing character into '='. For example, the single byte 0x4D gives indices 19 and 16, so
  // the output is "TQ==".
  if (const std::size_t rest = size - i; rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Nothing for text that is not canonical padded base64 (wrong length, a
// character outside the alphabet, padding in the middle).
inline std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Empty text passes this check and decodes to an empty vector.
  if (text.size() % 4 != 0) return std::nullopt;
  // Every byte outside the alphabet maps to -1, '=' included.
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t k = 0; k < kBase64Alphabet.size(); ++k)
    value[static_cast<unsigned char>(kBase64Alphabet[k])] = static_cast<int>(k);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Padding is looked for only in the final group; an '=' anywhere else hits the -1 entry and
    // fails.
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      int d = 0;
      // Padded positions add zero bits, so v keeps the same 24-bit layout as a full group.
      if (k >= 4 - pad) {
        if (c != '=') return std::nullopt;
      } else {
        d = value[static_cast<unsigned char>(c)];
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // A pad of 1 drops the last of the three bytes, and a pad of 2 drops the last two.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace brisvane::engine_host
