// Shared helpers for the transfer stream tests: keys, sample headers, and
// sources and sinks that count, fail or never end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bytes.hpp"
#include "lib/hex.hpp"
#include "lib/keys.hpp"
#include "proto/transfer.hpp"

namespace brisvane::test {

// The sample sync key of the known-answer tests; derived once per program.
inline constexpr std::string_view kSampleKey = "ab3d-EFGH jkLm 2345";

inline const Keys& sample_keys() {
  static const Keys keys = derive_keys(kSampleKey);
  return keys;
}

inline const Keys& other_keys() {
  static const Keys keys = derive_keys("ZZZZ-YYYY-XXXX-WWWW");
  return keys;
}

inline Bytes from_hex(std::string_view text) {
  auto b = hex_decode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

// Bytes that differ from position to position (period 251, no power of two).
inline Bytes pattern(std::size_t n, unsigned seed = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return out;
}

inline constexpr std::uint64_t kNow = 1700000000000;
inline constexpr std::uint64_t kLanMaxAge = 900000;
inline constexpr std::uint64_t kBlobMaxAge = 87300000;
inline constexpr std::string_view kSampleIv = "00112233445566778899aabbccddeeff";

inline Header sample_header(std::uint64_t size, std::string type = "file") {
  Header h;
  h.type = std::move(type);
  h.from = "5d1c7a52-3f0e-4b8a-9c61-0a7e2b9f4d10";
  h.from_name = "Desk";
  h.ts = kNow;
  h.iv = std::string(kSampleIv);
  h.size = size;
  if (h.type == "file") h.name = "notes.txt";
  return h;
}

inline Bytes write_stream(const Header& h, ByteSpan body, const Keys& keys = sample_keys()) {
  MemorySource src(body);
  MemorySink sink;
  auto st = write_transfer(keys, h, src, sink);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text);
  return sink.data;
}

// Magic, big-endian length and the given header bytes, then `rest`.
inline Bytes framed(std::string_view header_text, ByteSpan rest = {}) {
  Bytes out(kTransferMagic.begin(), kTransferMagic.end());
  const auto len = static_cast<std::uint32_t>(header_text.size());
  out.push_back(static_cast<std::uint8_t>(len >> 24));
  out.push_back(static_cast<std::uint8_t>(len >> 16));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), header_text.begin(), header_text.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Passes reads through and remembers what each returned.
class RecordingSource final : public ByteSource {
 public:
  explicit RecordingSource(ByteSource& inner) : inner_(inner) {}
  Result<std::size_t> read_some(MutableByteSpan buf) override {
    asked.push_back(buf.size());
    auto n = inner_.read_some(buf);
    if (n) {
      returned.push_back(*n);
      total += *n;
    }
    return n;
  }
  std::vector<std::size_t> asked;
  std::vector<std::size_t> returned;
  std::uint64_t total = 0;

 private:
  ByteSource& inner_;
};

// A file that keeps growing: every read fills the whole buffer.
class EndlessSource final : public ByteSource {
 public:
  Result<std::size_t> read_some(MutableByteSpan buf) override {
    for (auto& b : buf) b = static_cast<std::uint8_t>(given++ % 251);
    return buf.size();
  }
  std::uint64_t given = 0;
};

// Gives `data`, then fails with `error` instead of reporting the end.
class BreakingSource final : public ByteSource {
 public:
  BreakingSource(ByteSpan data, IoError error) : inner_(data), error_(std::move(error)) {}
  Result<std::size_t> read_some(MutableByteSpan buf) override {
    if (inner_.remaining() == 0) return std::unexpected(error_);
    return inner_.read_some(buf);
  }

 private:
  MemorySource inner_;
  IoError error_;
};

// Accepts `budget` bytes, then fails; optionally fails its flush.
class BreakingSink final : public ByteSink {
 public:
  BreakingSink(std::size_t budget, IoError error, bool fail_flush = false)
      : budget_(budget), error_(std::move(error)), fail_flush_(fail_flush) {}
  Status write_all(ByteSpan data) override {
    if (data.size() > budget_) return std::unexpected(error_);
    budget_ -= data.size();
    data_.insert(data_.end(), data.begin(), data.end());
    return {};
  }
  Status flush() override {
    ++flushes;
    if (fail_flush_) return std::unexpected(error_);
    return {};
  }
  const Bytes& data() const { return data_; }
  int flushes = 0;

 private:
  std::size_t budget_;
  IoError error_;
  bool fail_flush_;
  Bytes data_;
};

inline IoError reset_error() { return IoError{IoKind::ConnectionReset, "Connection reset by peer"}; }

}  // namespace brisvane::test
