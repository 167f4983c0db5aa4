// The transfer stream: how every clip and file travels between devices.
//
//   "BRV1" | header length (u32 big-endian, 1..65536) | header JSON |
//   body (AES-256-CTR with enc_key, IV = the header's iv) |
//   tag (HMAC-SHA256 with mac_key over header bytes + encrypted body)
//
// The reader works in two steps so that callers can check the header (replay,
// limits) before a single body byte is read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/bytes.hpp"
#include "lib/crypto.hpp"
#include "lib/io_error.hpp"
#include "lib/keys.hpp"

namespace brisvane {

inline constexpr std::string_view kTransferMagic = "BRV1";
inline constexpr std::size_t kMaxHeaderLength = 65536;
inline constexpr std::uint64_t kMaxClipSize = 52428800;  // 50 MiB, inclusive
inline constexpr std::size_t kTransferChunk = 262144;     // one buffer per stream
inline constexpr std::int64_t kMaxClockLeadMs = 900000;   // sender ahead of us
inline constexpr std::size_t kTagLength = 32;
// How much of a sender's name from an unverified header is ever shown.
inline constexpr std::size_t kMaxSenderNameLength = 256;

// The clear-text record at the head of every stream.
struct Header {
  std::string type;       // "clip" or "file"
  std::string from;       // sender's device id
  std::string from_name;  // sender's device name ("fromName")
  std::uint64_t ts = 0;   // sender's wall clock at the start, ms since the epoch
  std::string iv;         // 16 bytes as 32 lowercase hex digits
  std::uint64_t size = 0; // body length in bytes
  std::optional<std::string> mime;
  std::optional<std::string> name;
  std::optional<std::string> dir;

  bool operator==(const Header&) const = default;
};

// What the header reader hands back: the record and the bytes it was read
// from, which the tag covers exactly as they were received.
struct ReceivedHeader {
  Header header;
  Bytes bytes;
};

// Called with the running total of content bytes sent or received.
using TransferProgress = std::function<void(std::uint64_t)>;

// Compact JSON, keys in a fixed order, absent optional keys left out.
std::string serialize_header(const Header& header);

// Reads a header's JSON text. Gives nothing when it is not a valid Header.
std::optional<Header> parse_header(std::string_view text);

// Writes one whole stream: reads `source` to its end, which must come after
// exactly header.size bytes. The flush of `dest` is the last step.
Status write_transfer(const Keys& keys, const Header& header, ByteSource& source, ByteSink& dest,
                      const TransferProgress& progress = {});

// Reads magic, length and header and checks them against the receiver's clock
// `now_ms`; `max_age_ms` is how far the sender's clock may lag behind.
Result<ReceivedHeader> read_transfer_header(ByteSource& source, std::uint64_t now_ms,
                                            std::uint64_t max_age_ms);

// Reads and decrypts the body into `sink`, finishes the sink, then reads the
// tag. True when the tag matched. The sink sees plaintext before the tag is
// known: on false or an error the caller must throw everything it got away.
Result<bool> decrypt_and_verify_body(const Keys& keys, const Header& header,
                                     ByteSpan header_bytes, ByteSource& source, ByteSink& sink,
                                     const TransferProgress& progress = {});

HmacSha256 hmac_with_mac_key(const Keys& keys);
AesCtr aes_ctr_with_enc_key(const Keys& keys, std::span<const std::uint8_t, 16> iv);

// Finishes `mac` and compares it with `tag` in constant time. True when they
// differ, or when the tag is not exactly 32 bytes.
bool tag_mismatch(HmacSha256 mac, ByteSpan tag);

}  // namespace brisvane
