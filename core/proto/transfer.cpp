#include "proto/transfer.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/hex.hpp"
#include "lib/json.hpp"
#include "lib/text.hpp"

namespace brisvane {
namespace {

constexpr std::string_view kNotOurs = "Not a Brisvane connection";
constexpr std::string_view kBadHeaderLength = "Bad header length";
constexpr std::string_view kBadHeader = "Bad header";
constexpr std::string_view kUnknownType = "Unknown type";
constexpr std::string_view kBadSize = "Bad size";
constexpr std::string_view kBadIv = "Bad iv";
constexpr std::string_view kConnectionDropped = "Connection dropped";
constexpr std::string_view kNameTooLong = "File name is too long";
constexpr std::string_view kFileChanged = "File changed while it was being sent";

std::unexpected<IoError> invalid(std::string_view text) {
  return std::unexpected(invalid_data_error(text));
}

std::optional<std::array<std::uint8_t, 16>> decode_iv(std::string_view text) {
  auto raw = hex_decode(text);
  if (!raw || raw->size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> iv{};
  std::copy(raw->begin(), raw->end(), iv.begin());
  return iv;
}

// The chunk buffer lives on the heap: engine threads run on small stacks.
std::unique_ptr<std::uint8_t[]> chunk_buffer(std::size_t size) {
  return std::make_unique_for_overwrite<std::uint8_t[]>(size);
}

// The cipher and the MAC are the whole cost of a stream, and either alone is
// much faster than both together. A stream longer than one chunk therefore
// runs in two stages over a small fixed ring of chunk buffers: a worker
// thread fills each buffer (reading, and one of the two computations), the
// calling thread takes the buffers in order (the other computation, writing,
// progress). The bytes, their order, the checks and the errors are exactly
// those of doing it all in one loop; only the work overlaps.
using FillChunk = std::function<Result<std::size_t>(MutableByteSpan)>;  // 0: the end
using TakeChunk = std::function<Status(MutableByteSpan)>;

constexpr std::size_t kPipelineBuffers = 3;

Status run_inline(std::size_t buffer_size, const FillChunk& fill, const TakeChunk& take) {
  auto buf = chunk_buffer(buffer_size);
  for (;;) {
    auto n = fill(MutableByteSpan(buf.get(), buffer_size));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto st = take(MutableByteSpan(buf.get(), *n)); !st) return st;
  }
}

Status run_pipeline(std::size_t buffer_size, const FillChunk& fill, const TakeChunk& take) {
  std::array<std::unique_ptr<std::uint8_t[]>, kPipelineBuffers> bufs;
  for (auto& b : bufs) b = chunk_buffer(buffer_size);

  std::mutex m;
  std::condition_variable cv;
  std::deque<std::size_t> free_bufs;
  for (std::size_t i = 0; i < kPipelineBuffers; ++i) free_bufs.push_back(i);
  std::deque<std::pair<std::size_t, std::size_t>> filled;  // buffer, bytes
  std::optional<IoError> fill_error;
  std::exception_ptr fill_exception;  // rethrown on the calling thread
  bool fill_done = false;
  bool stop = false;

  auto worker_loop = [&] {
    for (;;) {
      std::size_t idx = 0;
      {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return stop || !free_bufs.empty(); });
        if (stop) return;
        idx = free_bufs.front();
        free_bufs.pop_front();
      }
      auto n = fill(MutableByteSpan(bufs[idx].get(), buffer_size));
      {
        std::lock_guard lk(m);
        if (!n) {
          fill_error = n.error();
          fill_done = true;
        } else if (*n == 0) {
          fill_done = true;
        } else {
          filled.emplace_back(idx, *n);
        }
      }
      cv.notify_all();
      if (!n || *n == 0) return;
    }
  };
  auto worker_body = [&] {
    try {
      worker_loop();
    } catch (...) {
      {
        std::lock_guard lk(m);
        fill_exception = std::current_exception();
        fill_done = true;
      }
      cv.notify_all();
    }
  };

  std::thread worker;
  try {
    worker = std::thread(worker_body);
  } catch (const std::system_error&) {
    return run_inline(buffer_size, fill, take);  // no thread to be had: one loop
  }
  // However the caller's side ends (an error, or a failure thrown by the
  // progress callback), the worker is told to stop and joined.
  struct StopAndJoin {
    std::mutex& m;
    std::condition_variable& cv;
    bool& stop;
    std::thread& worker;
    ~StopAndJoin() {
      {
        std::lock_guard lk(m);
        stop = true;
      }
      cv.notify_all();
      worker.join();
    }
  };
  std::optional<StopAndJoin> joiner(std::in_place, m, cv, stop, worker);

  Status result;
  for (;;) {
    std::pair<std::size_t, std::size_t> item;
    {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return !filled.empty() || fill_done; });
      if (filled.empty()) {
        if (fill_error) result = std::unexpected(*fill_error);
        break;
      }
      item = filled.front();
      filled.pop_front();
    }
    if (auto st = take(MutableByteSpan(bufs[item.first].get(), item.second)); !st) {
      result = st;
      break;
    }
    {
      std::lock_guard lk(m);
      free_bufs.push_back(item.first);
    }
    cv.notify_all();
  }
  joiner.reset();
  if (fill_exception) std::rethrow_exception(fill_exception);
  return result;
}

// Streams of at most one chunk gain nothing from a second thread.
Status run_chunks(std::uint64_t size, std::size_t buffer_size, const FillChunk& fill,
                  const TakeChunk& take) {
  if (size <= kTransferChunk) return run_inline(buffer_size, fill, take);
  return run_pipeline(buffer_size, fill, take);
}

// receiver's clock minus sender's, clamped to the signed 64-bit range
std::int64_t clock_difference(std::uint64_t now, std::uint64_t ts) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (now >= ts) {
    std::uint64_t d = now - ts;
    return d > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(d);
  }
  std::uint64_t d = ts - now;
  if (d > static_cast<std::uint64_t>(kMax)) return kMin;
  return -static_cast<std::int64_t>(d);
}

// Fills `out` from a string member. Absent leaves `out` alone; any other JSON
// type refuses the header.
bool take_text(const Json& obj, const char* key, std::string& out, bool& present) {
  auto it = obj.find(key);
  present = it != obj.end();
  if (!present) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

// Optional strings: null counts as absent.
bool take_optional_text(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

// Non-negative integers that fit 64 bits; the parser gives those, and only
// those, as unsigned numbers (negatives are signed, the rest floating).
bool take_u64(const Json& obj, const char* key, std::uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

}  // namespace

std::string serialize_header(const Header& header) {
  OrderedJson j = OrderedJson::object();
  j["type"] = header.type;
  j["from"] = header.from;
  j["fromName"] = header.from_name;
  j["ts"] = header.ts;
  j["iv"] = header.iv;
  j["size"] = header.size;
  if (header.mime) j["mime"] = *header.mime;
  if (header.name) j["name"] = *header.name;
  if (header.dir) j["dir"] = *header.dir;
  return dump_json(j);
}

std::optional<Header> parse_header(std::string_view text) {
  auto parsed = parse_json_strict(text);  // refuses a BOM and duplicate keys
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& obj = *parsed;
  Header h;
  bool present = false;
  if (!take_text(obj, "type", h.type, present) || !present) return std::nullopt;
  if (!take_text(obj, "from", h.from, present)) return std::nullopt;
  if (!take_text(obj, "fromName", h.from_name, present)) return std::nullopt;
  if (!take_u64(obj, "ts", h.ts)) return std::nullopt;
  if (!take_text(obj, "iv", h.iv, present) || !present) return std::nullopt;
  if (!take_u64(obj, "size", h.size)) return std::nullopt;
  if (!take_optional_text(obj, "mime", h.mime)) return std::nullopt;
  if (!take_optional_text(obj, "name", h.name)) return std::nullopt;
  if (!take_optional_text(obj, "dir", h.dir)) return std::nullopt;
  return h;
}

HmacSha256 hmac_with_mac_key(const Keys& keys) { return HmacSha256(keys.mac_key); }

AesCtr aes_ctr_with_enc_key(const Keys& keys, std::span<const std::uint8_t, 16> iv) {
  return AesCtr(keys.enc_key, iv);
}

bool tag_mismatch(HmacSha256 mac, ByteSpan tag) {
  Digest32 want = mac.finish();
  if (tag.size() != want.size()) return true;
  return !constant_time_equal(want, tag);
}

Status write_transfer(const Keys& keys, const Header& header, ByteSource& source, ByteSink& dest,
                      const TransferProgress& progress) {
  auto iv = decode_iv(header.iv);
  if (!iv) return invalid(kBadIv);
  const std::string text = serialize_header(header);
  if (text.size() > kMaxHeaderLength) return invalid(kNameTooLong);

  // Magic, length and header go out in one write.
  Bytes opening(8 + text.size());
  std::memcpy(opening.data(), kTransferMagic.data(), 4);
  const auto len = static_cast<std::uint32_t>(text.size());
  opening[4] = static_cast<std::uint8_t>(len >> 24);
  opening[5] = static_cast<std::uint8_t>(len >> 16);
  opening[6] = static_cast<std::uint8_t>(len >> 8);
  opening[7] = static_cast<std::uint8_t>(len);
  std::memcpy(opening.data() + 8, text.data(), text.size());
  if (auto st = dest.write_all(opening); !st) return st;

  HmacSha256 mac = hmac_with_mac_key(keys);
  mac.update(ByteSpan(opening).subspan(8));
  AesCtr cipher = aes_ctr_with_enc_key(keys, *iv);

  // Always ask for a whole buffer, not just what remains of `size`: a file
  // that grew is then noticed as soon as it passes its announced size.
  // Worker: read and encrypt. Caller: authenticate, write, report.
  std::uint64_t read_total = 0;
  std::uint64_t sent_total = 0;
  auto fill = [&](MutableByteSpan buf) -> Result<std::size_t> {
    auto got = source.read_some(buf);
    if (!got) return std::unexpected(got.error());
    const std::size_t n = *got;
    if (n == 0) {
      if (read_total != header.size) return std::unexpected(other_error(kFileChanged));
      return 0;
    }
    if (n > header.size - read_total) return std::unexpected(other_error(kFileChanged));
    read_total += n;
    cipher.apply(buf.first(n));
    return n;
  };
  auto take = [&](MutableByteSpan chunk) -> Status {
    mac.update(chunk);
    if (auto st = dest.write_all(chunk); !st) return st;
    sent_total += chunk.size();
    if (progress) progress(sent_total);
    return {};
  };
  if (auto st = run_chunks(header.size, kTransferChunk, fill, take); !st) return st;

  const Digest32 tag = mac.finish();
  if (auto st = dest.write_all(tag); !st) return st;
  return dest.flush();
}

Result<ReceivedHeader> read_transfer_header(ByteSource& source, std::uint64_t now_ms,
                                            std::uint64_t max_age_ms) {
  std::array<std::uint8_t, 8> head{};
  if (auto st = source.read_exact(head); !st) return std::unexpected(st.error());
  if (std::memcmp(head.data(), kTransferMagic.data(), 4) != 0) return invalid(kNotOurs);
  const std::uint32_t len = (std::uint32_t{head[4]} << 24) | (std::uint32_t{head[5]} << 16) |
                            (std::uint32_t{head[6]} << 8) | std::uint32_t{head[7]};
  if (len == 0 || len > kMaxHeaderLength) return invalid(kBadHeaderLength);

  ReceivedHeader out;
  out.bytes.resize(len);
  if (auto st = source.read_exact(out.bytes); !st) return std::unexpected(st.error());
  auto parsed = parse_header(
      std::string_view(reinterpret_cast<const char*>(out.bytes.data()), out.bytes.size()));
  if (!parsed) return invalid(kBadHeader);
  out.header = std::move(*parsed);
  const Header& h = out.header;

  const std::int64_t d = clock_difference(now_ms, h.ts);
  if (d < -kMaxClockLeadMs || (d > 0 && static_cast<std::uint64_t>(d) > max_age_ms))
    // The name comes from an unverified header and ends up in the history.
    return invalid("Clock of " + clean_untrusted_text(h.from_name, kMaxSenderNameLength) +
                   " is off by more than 15 minutes");

  if (h.type != "clip" && h.type != "file") return invalid(kUnknownType);
  if (h.type == "clip" && h.size > kMaxClipSize) return invalid(kBadSize);
  return out;
}

Result<bool> decrypt_and_verify_body(const Keys& keys, const Header& header,
                                     ByteSpan header_bytes, ByteSource& source, ByteSink& sink,
                                     const TransferProgress& progress) {
  auto iv = decode_iv(header.iv);
  if (!iv) return invalid(kBadIv);
  HmacSha256 mac = hmac_with_mac_key(keys);
  mac.update(header_bytes);
  AesCtr cipher = aes_ctr_with_enc_key(keys, *iv);

  if (header.size > 0) {
    // Worker: read and authenticate. Caller: decrypt, deliver, report.
    const std::size_t cap =
        static_cast<std::size_t>(std::min<std::uint64_t>(header.size, kTransferChunk));
    std::uint64_t read_total = 0;
    std::uint64_t delivered = 0;
    auto fill = [&](MutableByteSpan buf) -> Result<std::size_t> {
      if (read_total == header.size) return 0;
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(header.size - read_total, cap));
      auto got = source.read_some(buf.first(want));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        return std::unexpected(IoError{IoKind::UnexpectedEof, std::string(kConnectionDropped)});
      }
      mac.update(buf.first(*got));
      read_total += *got;
      return *got;
    };
    auto take = [&](MutableByteSpan chunk) -> Status {
      cipher.apply(chunk);
      if (auto st = sink.write_all(chunk); !st) return st;
      delivered += chunk.size();
      if (progress) progress(delivered);
      return {};
    };
    if (auto st = run_chunks(header.size, cap, fill, take); !st) return std::unexpected(st.error());
  }

  if (auto st = sink.flush(); !st) return std::unexpected(st.error());
  std::array<std::uint8_t, kTagLength> tag{};
  if (auto st = source.read_exact(tag); !st) return std::unexpected(st.error());
  return !tag_mismatch(std::move(mac), tag);
}

}  // namespace brisvane
