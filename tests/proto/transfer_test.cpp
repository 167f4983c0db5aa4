// The transfer stream end to end: writer, body reader, their failures.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "lib/crypto.hpp"
#include "lib/hex.hpp"
#include "lib/threads.hpp"
#include "proto/transfer.hpp"
#include "transfer_fixtures.hpp"

namespace brisvane {
namespace {

using test::from_hex;
using test::kLanMaxAge;
using test::kNow;
using test::pattern;
using test::sample_header;
using test::sample_keys;
using test::write_stream;

// Read sizes for the sources below: tiny, odd, and larger than 65536, so neither side can rely on
// whole blocks or whole buffers arriving.
const std::vector<std::size_t> kOddReads = {1, 7, 4093, 65537};

// Running totals of the nonzero sizes; e.g. {3, 0, 4} gives {3, 7}. The progress callbacks are
// expected to report exactly these cumulative counts, once per nonzero read.
std::vector<std::uint64_t> prefix_sums(const std::vector<std::size_t>& sizes) {
  std::vector<std::uint64_t> out;
  std::uint64_t total = 0;
  for (std::size_t n : sizes) {
    if (n == 0) continue;
    total += n;
    out.push_back(total);
  }
  return out;
}

// What one receive left behind: the body reader's result (true when the tag matched), the
// decrypted output, how often the sink was flushed, and how many stream bytes were taken.
struct Received {
  Result<bool> result;
  Bytes plain;
  int flushes = 0;
  std::size_t consumed = 0;
};

// Reads header and body of `stream` the way a receiver does.
Received receive(ByteSpan stream, const Keys& keys = sample_keys(),
                 std::vector<std::size_t> reads = {}) {
  MemorySource src(stream, std::move(reads));
  MemorySink sink;
  // The placeholder error is overwritten on both branches below.
  Received r{std::unexpected(IoError{}), {}, 0, 0};
  auto head = read_transfer_header(src, kNow, kLanMaxAge);
  // A header error becomes the result directly, and the body reader is never called.
  if (!head) {
    r.result = std::unexpected(head.error());
  } else {
    r.result = decrypt_and_verify_body(keys, head->header, head->bytes, src, sink);
  }
  r.plain = std::move(sink.data);
  r.flushes = sink.flushes;
  // Lets tests check that the tag was read even when the result is false.
  r.consumed = src.position();
  return r;
}

// ---- round trips -----------------------------------------------------------

class RoundTrip : public testing::TestWithParam<std::size_t> {};

// Both the writer's source and the receiver's connection give short odd reads. RecordingSource
// logs each request and reply, so the test can check buffer sizes and progress reports.
TEST_P(RoundTrip, ShortOddReadsBothWays) {
  const std::size_t size = GetParam();
  const Bytes body = pattern(size, 5);
  const Header h = sample_header(size);

  MemorySource content(body, kOddReads);
  test::RecordingSource wsrc(content);
  MemorySink wire;
  std::vector<std::uint64_t> sent;
  ASSERT_TRUE(write_transfer(sample_keys(), h, wsrc, wire,
                             [&](std::uint64_t n) { sent.push_back(n); }));
  // One flush, at the very end of a successful write.
  EXPECT_EQ(wire.flushes, 1);
  // The writer always offers its whole buffer.
  for (std::size_t asked : wsrc.asked) EXPECT_EQ(asked, kTransferChunk);
  // The last read returned 0: the writer keeps reading until the source reports its end, even once
  // `size` bytes are in.
  EXPECT_EQ(wsrc.returned.back(), 0u);
  // Progress is reported after each nonzero read with the running total.
  EXPECT_EQ(sent, prefix_sums(wsrc.returned));
  const std::size_t header_len = serialize_header(h).size();
  // Wire layout: 8 bytes of magic and length, the header, the body as ciphertext of the same
  // length, then the tag.
  ASSERT_EQ(wire.data.size(), 8 + header_len + size + kTagLength);

  MemorySource net(wire.data, kOddReads);
  test::RecordingSource rsrc(net);
  auto head = read_transfer_header(rsrc, kNow, kLanMaxAge);
  ASSERT_TRUE(head.has_value()) << head.error().text;
  EXPECT_EQ(head->header, h);
  // Reads up to here belonged to the header; body reads start at this index.
  const std::size_t reads_before_body = rsrc.returned.size();
  MemorySink out;
  std::vector<std::uint64_t> got;
  auto ok = decrypt_and_verify_body(sample_keys(), head->header, head->bytes, rsrc, out,
                                    [&](std::uint64_t n) { got.push_back(n); });
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_TRUE(*ok);
  EXPECT_EQ(out.data, body);
  EXPECT_EQ(out.flushes, 1);
  // The tag was read in full: nothing is left on the connection.
  EXPECT_EQ(net.remaining(), 0u);
  // Body reads ask for no more than the rest of the body, one buffer at most.
  std::uint64_t left = size;
  std::vector<std::size_t> body_reads;
  // Walks the body reads until `size` bytes are accounted for; the reads for the tag that follow
  // are not checked here.
  for (std::size_t i = reads_before_body; i < rsrc.asked.size() && left > 0; ++i) {
    EXPECT_EQ(rsrc.asked[i], std::min<std::uint64_t>(left, kTransferChunk));
    body_reads.push_back(rsrc.returned[i]);
    left -= rsrc.returned[i];
  }
  EXPECT_EQ(got, prefix_sums(body_reads));
  if (size > 0) {
    ASSERT_FALSE(got.empty());
    // The last progress report equals the body size.
    EXPECT_EQ(got.back(), size);
  }
}

// Sizes either side of 262144, a body of several such spans with a ragged end, and the smallest
// bodies 0 and 1.
INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         testing::Values(0, 1, 15, 262144, 262145, 3 * 1048576 + 7),
                         [](const testing::TestParamInfo<std::size_t>& i) {
                           return "size_" + std::to_string(i.param);
                         });

TEST(TransferStream, EmptyBodyReadsSourceOnceAndNoBodyBytes) {
  const Header h = sample_header(0);
  MemorySource empty(ByteSpan{});
  test::RecordingSource wsrc(empty);
  MemorySink wire;
  ASSERT_TRUE(write_transfer(sample_keys(), h, wsrc, wire));
  // An empty source is read once, and that read reports the end straight away.
  EXPECT_EQ(wsrc.asked.size(), 1u);
  // Header and tag only: no body bytes go on the wire.
  EXPECT_EQ(wire.data.size(), 8 + serialize_header(h).size() + kTagLength);

  Received r = receive(wire.data);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_TRUE(*r.result);
  EXPECT_TRUE(r.plain.empty());
  // Even an empty body flushes the sink once.
  EXPECT_EQ(r.flushes, 1);
}

// Engine threads run on 256 KiB stacks; the stream's buffers must not live there.
TEST(TransferStream, RunsOnA256KiBStack) {
  // 600000 bytes, more than the whole 256 KiB stack, pass through both the writer and the reader.
  const Bytes body = pattern(600000);
  Channel<std::string> done;
  // The worker gets a 256 * 1024 byte stack, and both writing and reading happen on it.
  auto started = spawn_named_thread("small-stack", 256 * 1024, [&] {
    MemorySource src(body);
    MemorySink wire;
    if (!write_transfer(sample_keys(), sample_header(body.size()), src, wire)) {
      // The worker reports one string over the channel; anything other than "ok" fails the test.
      done.send("write failed");
      return;
    }
    Received r = receive(wire.data);
    done.send(r.result && *r.result && r.plain == body ? "ok" : "read failed");
  });
  ASSERT_TRUE(started.has_value());
  // Waits at most 30 seconds for the worker's report.
  EXPECT_EQ(done.recv_for(std::chrono::seconds(30)), "ok");
}

// ---- byte layout and known answers -------------------------------------------

TEST(TransferStream, LayoutByHand) {
  // A 21-byte clip with mime set, so the body ends partway through a 16-byte AES block.
  Header h = sample_header(21, "clip");
  h.mime = "text/plain";
  const Bytes body = pattern(21);
  const Bytes wire = write_stream(h, body);
  const std::string text = serialize_header(h);
  // 32 is the tag length, one HMAC-SHA256 digest.
  ASSERT_EQ(wire.size(), 8 + text.size() + 21 + 32);
  EXPECT_EQ(std::string(wire.begin(), wire.begin() + 4), "BRV1");
  // The header is far below 65536 bytes, so the two high length bytes are zero and the next two
  // carry the length big-endian.
  EXPECT_EQ(wire[4], 0);
  EXPECT_EQ(wire[5], 0);
  EXPECT_EQ(wire[6], static_cast<std::uint8_t>(text.size() >> 8));
  EXPECT_EQ(wire[7], static_cast<std::uint8_t>(text.size() & 0xff));
  EXPECT_EQ(std::string(wire.begin() + 8, wire.begin() + 8 + static_cast<long>(text.size())), text);

  const ByteSpan cipher = ByteSpan(wire).subspan(8 + text.size(), 21);
  Bytes expect_cipher = body;
  const Bytes iv = from_hex(h.iv);
  // The body is AES-256-CTR under enc_key with the header's IV decoded from hex, starting at the
  // body's first byte.
  AesCtr(sample_keys().enc_key, std::span<const std::uint8_t, 16>(iv.data(), 16))
      .apply(expect_cipher);
  EXPECT_EQ(Bytes(cipher.begin(), cipher.end()), expect_cipher);

  // The tag is HMAC-SHA256 under mac_key over the header text followed by the ciphertext, stored
  // as the last 32 bytes.
  HmacSha256 mac(sample_keys().mac_key);
  mac.update(as_bytes(text));
  mac.update(cipher);
  const Digest32 tag = mac.finish();
  EXPECT_EQ(Bytes(wire.end() - 32, wire.end()), Bytes(tag.begin(), tag.end()));
}

// Expected stream computed outside this code:
//   body: python3 bytes(i % 251 for i in range(100))
//   cipher: openssl enc -aes-256-ctr -K <enc_key of the sample key>
//           -iv 0123456789abcdeffffffffffffffffe   (the counter carries into
//           the high 64 bits after the second block)
//   tag: python3 hmac.new(<mac_key of the sample key>, header + cipher,
//        hashlib.sha256).hexdigest()
TEST(TransferStream, KnownAnswerWithCounterCarryAndOddReads) {
  Header h;
  h.type = "file";
  h.from = "dev-1";
  h.from_name = "Desk";
  h.ts = 1700000000000;
  h.iv = "0123456789abcdeffffffffffffffffe";
  h.size = 100;
  h.name = "a.txt";
  const std::string text =
      R"({"type":"file","from":"dev-1","fromName":"Desk","ts":1700000000000,)"
      R"("iv":"0123456789abcdeffffffffffffffffe","size":100,"name":"a.txt"})";
  const std::string_view cipher =
      "0306a2bdbcc32b317a2d0d0d1aac88d619d4cdcb69b194c30bdaa62b57c609bc"
      "5ffff0a3b644c012b23ccdda684b73f8044deb2e35a09d7bf6b38cdf4cf9404a"
      "0ca6b67fd23fbe01ab5cf169a184d53fb4572d1a502b46b4fe1ffc0002fbae20"
      "556fbd8d";
  const std::string_view tag = "ff68b4ddc44a593f0602203669aa17eeae585cbc0c8e310404a1046380fbce68";
  // Checks the literal's length before it is framed; the writer's output then has to match it byte
  // for byte.
  ASSERT_EQ(text.size(), 133u);
  const Bytes expected = test::framed(text, from_hex(std::string(cipher) + std::string(tag)));

  // The same stream must be produced and read back whatever read sizes the source uses, from
  // unrestricted reads ({}) down to single bytes.
  for (const auto& reads : std::vector<std::vector<std::size_t>>{{}, {1}, {7, 9}, kOddReads}) {
    SCOPED_TRACE(testing::PrintToString(reads));
    const Bytes body = pattern(100);
    MemorySource src(body, reads);
    MemorySink wire;
    ASSERT_TRUE(write_transfer(sample_keys(), h, src, wire));
    EXPECT_EQ(hex_lower(wire.data), hex_lower(expected));

    // Reads the precomputed stream, not the writer's output, so the reader is checked against the
    // outside values on its own.
    Received r = receive(expected, sample_keys(), reads);
    ASSERT_TRUE(r.result.has_value());
    EXPECT_TRUE(*r.result);
    EXPECT_EQ(r.plain, body);
  }
}

// ---- tampering -------------------------------------------------------------

struct Tamper {
  // `change` edits the written stream, given the header length. A null change leaves the stream as
  // written, and it is then read with other_keys() instead.
  const char* name;
  std::function<void(Bytes&, std::size_t header_len)> change;
  std::optional<std::string> error;  // nullopt: the tag check says false
};

// Changes to body, tag or header text leave a stream that still parses, so the body reader must
// read all of it and return false. Damage to the magic or the length is caught earlier as an
// error.
TEST(TransferStream, TamperingGivesFalseOrItsError) {
  const Header h = sample_header(1000);
  const Bytes clean = write_stream(h, pattern(1000));
  const std::vector<Tamper> cases = {
      {"first_body_byte", [](Bytes& b, std::size_t l) { b[8 + l] ^= 0x01; }, {}},
      {"last_body_byte", [](Bytes& b, std::size_t l) { b[8 + l + 999] ^= 0x80; }, {}},
      {"first_tag_byte", [](Bytes& b, std::size_t) { b[b.size() - 32] ^= 0x01; }, {}},
      {"last_tag_byte", [](Bytes& b, std::size_t) { b.back() ^= 0x01; }, {}},
      {"header_name_still_parses",
       [](Bytes& b, std::size_t l) {
         // Looks for "Desk" inside the header only; end - 1 drops the string literal's terminating
         // NUL.
         auto it = std::search(b.begin() + 8, b.begin() + 8 + static_cast<long>(l),
                               std::begin("Desk"), std::end("Desk") - 1);
         // An ASSERT in this lambda only leaves the lambda, but it still marks the test as failed.
         ASSERT_NE(it, b.begin() + 8 + static_cast<long>(l));
         it[1] = 'u';  // "Dusk"
       },
       {}},
      {"wrong_key_tag", nullptr, {}},
      {"magic", [](Bytes& b, std::size_t) { b[0] = 'b'; }, "Not a Brisvane connection"},
      {"length_zero",
       [](Bytes& b, std::size_t) { b[4] = b[5] = b[6] = b[7] = 0; }, "Bad header length"},
      {"length_too_big", [](Bytes& b, std::size_t) { b[5] = 0x01; b[6] = 0x00; b[7] = 0x01; },
       "Bad header length"},
  };
  // The same for every case, since no change resizes the stream.
  const std::size_t header_len = serialize_header(h).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = clean;
    const Keys* keys = &sample_keys();
    if (c.change) {
      c.change(b, header_len);
    } else {
      // Untouched stream, wrong keys: the tag under other_keys cannot match.
      keys = &test::other_keys();
    }
    Received r = receive(b, *keys);
    if (c.error) {
      ASSERT_FALSE(r.result.has_value());
      // Errors are compared whole, kind and text alike.
      EXPECT_EQ(r.result.error(), invalid_data_error(*c.error));
    } else {
      ASSERT_TRUE(r.result.has_value()) << r.result.error().text;
      EXPECT_FALSE(*r.result);
      EXPECT_EQ(r.consumed, b.size());  // the whole stream was read, tag included
    }
  }
  // The untouched stream verifies, so each false above comes from its change.
  Received clean_read = receive(clean);
  ASSERT_TRUE(clean_read.result.has_value());
  EXPECT_TRUE(*clean_read.result);
}

// tag_mismatch takes the finished MAC state and a received tag. A tag of any length but 32 (empty,
// 31 or 33 bytes) counts as a mismatch, just as one flipped bit does.
TEST(TagMismatch, WrongLengthOrContentIsAMismatch) {
  const Bytes data = pattern(50);
  const Digest32 right = hmac_sha256(sample_keys().mac_key, data);
  auto check = [&](ByteSpan tag) {
    HmacSha256 mac = hmac_with_mac_key(sample_keys());
    mac.update(data);
    // The MAC state is moved in, so each check builds a fresh one.
    return tag_mismatch(std::move(mac), tag);
  };
  EXPECT_FALSE(check(right));
  EXPECT_TRUE(check(ByteSpan(right).first(31)));
  EXPECT_TRUE(check(ByteSpan{}));
  Bytes longer(right.begin(), right.end());
  longer.push_back(0);
  EXPECT_TRUE(check(longer));
  Bytes off(right.begin(), right.end());
  off[31] ^= 1;
  EXPECT_TRUE(check(off));
}

// ---- truncation and source/sink errors --------------------------------------

TEST(TransferStream, TruncationGivesTheErrorOfWhereItStopped) {
  // 300000 bytes reach past 262144, so a cut can fall in a second buffer of the body.
  const Header h = sample_header(300000);
  const Bytes wire = write_stream(h, pattern(300000));
  const std::size_t l = serialize_header(h).size();
  // A body cut short gives this UnexpectedEof error with its own text, while a cut in the opening,
  // the header or the tag gives the plain unexpected_eof_error.
  const IoError dropped{IoKind::UnexpectedEof, "Connection dropped"};
  const struct {
    const char* name;
    std::size_t keep;
    IoError error;
  } cases[] = {
      {"nothing", 0, unexpected_eof_error()},
      {"inside_opening", 5, unexpected_eof_error()},
      {"after_length", 8, unexpected_eof_error()},
      {"inside_header", 8 + l / 2, unexpected_eof_error()},
      {"body_empty", 8 + l, dropped},
      {"inside_first_chunk", 8 + l + 1000, dropped},
      {"inside_second_chunk", 8 + l + 262144 + 1, dropped},
      {"body_complete_no_tag", 8 + l + 300000, unexpected_eof_error()},
      {"inside_tag", wire.size() - 1, unexpected_eof_error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Odd read sizes make the cut show up in whatever piece it falls.
    Received r = receive(ByteSpan(wire).first(c.keep), sample_keys(), kOddReads);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(), c.error);
    // The sink is finished only when the whole body arrived.
    EXPECT_EQ(r.flushes, c.keep >= 8 + l + 300000 ? 1 : 0);
  }
}

TEST(TransferStream, SourceAndSinkErrorsPassUnchanged) {
  const Header h = sample_header(5000);
  const Bytes wire = write_stream(h, pattern(5000));
  const std::size_t l = serialize_header(h).size();
  const IoError reset = test::reset_error();
  const IoError full{IoKind::StorageFull, "No space left on device"};

  // The connection breaks inside the body, right after the body, and 4 bytes before the end of the
  // tag; the reset error comes out unchanged each time.
  for (std::size_t keep : {8 + l + 100, 8 + l + 5000, wire.size() - 4}) {
    SCOPED_TRACE(keep);
    test::BreakingSource src(ByteSpan(wire).first(keep), reset);
    auto head = read_transfer_header(src, kNow, kLanMaxAge);
    ASSERT_TRUE(head.has_value());
    MemorySink sink;
    auto r = decrypt_and_verify_body(sample_keys(), head->header, head->bytes, src, sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), reset);
  }
  {
    SCOPED_TRACE("sink write fails");
    MemorySource src(wire);
    auto head = read_transfer_header(src, kNow, kLanMaxAge);
    ASSERT_TRUE(head.has_value());
    // The sink takes 100 bytes and then fails; its error passes on, and the sink is never flushed.
    test::BreakingSink sink(100, full);
    auto r = decrypt_and_verify_body(sample_keys(), head->header, head->bytes, src, sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), full);
    EXPECT_EQ(sink.flushes, 0);
  }
  {
    SCOPED_TRACE("sink finish fails: the tag is not read");
    MemorySource src(wire);
    auto head = read_transfer_header(src, kNow, kLanMaxAge);
    ASSERT_TRUE(head.has_value());
    // Every write fits but the flush fails. The flush comes before the tag is read, so all 32 tag
    // bytes are still waiting.
    test::BreakingSink sink(1 << 20, full, /*fail_flush=*/true);
    auto r = decrypt_and_verify_body(sample_keys(), head->header, head->bytes, src, sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), full);
    EXPECT_EQ(src.remaining(), 32u);
  }
  // Writer: source error, destination error at each write, failed flush.
  {
    SCOPED_TRACE("writer source fails");
    const Bytes part = pattern(100);
    // The source gives 100 of 5000 bytes and then fails instead of ending.
    test::BreakingSource src(part, reset);
    MemorySink dest;
    auto st = write_transfer(sample_keys(), h, src, dest);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), reset);
    EXPECT_EQ(dest.flushes, 0);
  }
  // Budgets of 0, 8 + l and 8 + l + 5000 make the first write, the first body write and the tag
  // write fail, in that order.
  for (std::size_t budget : {std::size_t{0}, 8 + l, 8 + l + 5000}) {
    SCOPED_TRACE("writer destination budget " + std::to_string(budget));
    const Bytes body = pattern(5000);
    MemorySource src(body);
    test::BreakingSink dest(budget, reset);
    auto st = write_transfer(sample_keys(), h, src, dest);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), reset);
    EXPECT_EQ(dest.flushes, 0);
  }
  {
    SCOPED_TRACE("writer flush fails");
    const Bytes body = pattern(5000);
    MemorySource src(body);
    test::BreakingSink dest(1 << 20, reset, /*fail_flush=*/true);
    auto st = write_transfer(sample_keys(), h, src, dest);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), reset);
    EXPECT_EQ(dest.data(), wire);  // everything, tag included, went out before the flush
  }
}

// ---- a source that does not match `size` ------------------------------------

TEST(TransferWriter, GrowingSourceFailsAsSoonAsItPassesSize) {
  // A source that never ends: every read fills the whole buffer with more bytes.
  const IoError changed{IoKind::Other, "File changed while it was being sent"};
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{262143},
                             std::uint64_t{262144}, std::uint64_t{2 * 262144 + 5}}) {
    SCOPED_TRACE(size);
    test::EndlessSource src;
    MemorySink dest;
    std::uint64_t last_progress = 0;
    const Header h = sample_header(size);
    auto st = write_transfer(sample_keys(), h, src, dest,
                             [&](std::uint64_t n) { last_progress = n; });
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), changed);
    // Caught on the first read that went past `size`: whole buffers were
    // asked for, so at most one buffer was taken beyond it.
    const std::uint64_t whole_chunks = size / kTransferChunk + 1;
    // size / kTransferChunk + 1 buffers are read and one fewer sent; e.g. size 0 reads one buffer
    // and sends none, while size 2 * 262144 + 5 reads three.
    EXPECT_EQ(src.given, whole_chunks * kTransferChunk);
    EXPECT_LE(src.given, size + kTransferChunk);
    // The overflowing chunk was neither sent nor reported; no tag, no flush.
    const std::uint64_t sent_body = (whole_chunks - 1) * kTransferChunk;
    // Only magic, length, header and the whole buffers within size reached the destination.
    EXPECT_EQ(dest.data.size(), 8 + serialize_header(h).size() + sent_body);
    EXPECT_EQ(last_progress, sent_body);
    EXPECT_EQ(dest.flushes, 0);
  }
  {
    SCOPED_TRACE("one byte more than size, read in small pieces");
    const Bytes body = pattern(11);
    // Reads of 4 bytes give totals of 4, 8, then 11 > 10 on the third read, which is refused after
    // all 11 bytes were taken.
    MemorySource src(body, {4});
    MemorySink dest;
    auto st = write_transfer(sample_keys(), sample_header(10), src, dest);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), changed);
    EXPECT_EQ(src.position(), 11u);
  }
}

// The header promises have + 1 bytes but the source ends at have, the empty source included. Every
// byte it had is sent, then its end is refused.
TEST(TransferWriter, ShrinkingSourceFailsAtItsEnd) {
  const IoError changed{IoKind::Other, "File changed while it was being sent"};
  for (std::size_t have : {std::size_t{0}, std::size_t{99}, std::size_t{262144}}) {
    SCOPED_TRACE(have);
    const Bytes body = pattern(have);
    MemorySource src(body, kOddReads);
    MemorySink dest;
    const Header h = sample_header(have + 1);
    auto st = write_transfer(sample_keys(), h, src, dest);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), changed);
    EXPECT_EQ(src.remaining(), 0u);
    EXPECT_EQ(dest.data.size(), 8 + serialize_header(h).size() + have);  // no tag
    EXPECT_EQ(dest.flushes, 0);
  }
}

// ---- IV and header size -------------------------------------------------------

TEST(TransferStream, BadIvRefusedBeforeAnyByteMoves) {
  // IVs of 0, 3, 30 and 34 hex digits, and 32 characters with a non-hex letter at the end or the
  // start; only exactly 32 hex digits pass.
  for (std::string iv : {std::string(""), std::string("abc"), std::string(30, '0'),
                         std::string(34, '0'), std::string(31, '0') + "g",
                         std::string("zz") + std::string(30, '0')}) {
    SCOPED_TRACE("iv '" + iv + "'");
    Header h = sample_header(10);
    h.iv = iv;
    const Bytes body = pattern(10);
    MemorySource src(body);
    MemorySink dest;
    auto st = write_transfer(sample_keys(), h, src, dest);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), invalid_data_error("Bad iv"));
    // The writer refuses before writing the header or reading the source.
    EXPECT_TRUE(dest.data.empty());
    EXPECT_EQ(src.position(), 0u);

    // The reader sees the IV after the header checks, before the body.
    const Bytes wire = test::framed(serialize_header(h), body);
    MemorySource net(wire);
    auto head = read_transfer_header(net, kNow, kLanMaxAge);
    ASSERT_TRUE(head.has_value()) << head.error().text;
    // The position after the header; the refusal must not move it.
    const std::size_t at = net.position();
    MemorySink sink;
    auto r = decrypt_and_verify_body(sample_keys(), head->header, head->bytes, net, sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), invalid_data_error("Bad iv"));
    EXPECT_EQ(net.position(), at);
    EXPECT_EQ(sink.flushes, 0);
  }
  // Upper-case hex is still hex.
  Header h = sample_header(3);
  h.iv = "00112233445566778899AABBCCDDEEFF";
  const Bytes wire = write_stream(h, pattern(3));
  Received r = receive(wire);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_TRUE(*r.result);
}

TEST(TransferWriter, HeaderOfExactly65536BytesButNotOneMore) {
  Header h = sample_header(4);
  // An empty name first, so base counts every byte but the name's own characters.
  h.name = "";
  const std::size_t base = serialize_header(h).size();
  // Fills the name until the serialized header is exactly 65536 bytes, the largest length the
  // reader accepts.
  h.name = std::string(65536 - base, 'n');
  ASSERT_EQ(serialize_header(h).size(), 65536u);
  const Bytes wire = write_stream(h, pattern(4));
  Received r = receive(wire);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().text;
  EXPECT_TRUE(*r.result);

  // One byte more makes 65537, which the writer refuses with this message before anything is read
  // or written.
  h.name->push_back('n');
  const Bytes body = pattern(4);
  MemorySource src(body);
  MemorySink dest;
  auto st = write_transfer(sample_keys(), h, src, dest);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), invalid_data_error("File name is too long"));
  EXPECT_TRUE(dest.data.empty());
  EXPECT_EQ(dest.flushes, 0);
  EXPECT_EQ(src.position(), 0u);
}

// The same key, IV and body give the same stream byte for byte, and only a new IV changes the
// ciphertext.
TEST(TransferStream, SameIvSameBodyOtherIvOtherBody) {
  const Bytes body = pattern(64);
  Header a = sample_header(64);
  const Bytes one = write_stream(a, body);
  const Bytes two = write_stream(a, body);
  EXPECT_EQ(one, two);
  a.iv = "ffeeddccbbaa99887766554433221100";
  const Bytes three = write_stream(a, body);
  const std::size_t l = serialize_header(a).size();
  // one.end() - 96 up to - 32 is the 64-byte ciphertext of `one` before its tag. Both headers are
  // the same length, since only the IV's hex digits differ.
  EXPECT_NE(Bytes(one.end() - 96, one.end() - 32), Bytes(three.begin() + 8 + static_cast<long>(l),
                                                         three.begin() + 8 + static_cast<long>(l) + 64));
}

}  // namespace
}  // namespace brisvane

// ---- failures thrown inside a long stream ----------------------------------------
// A long stream works on two threads; a failure thrown on either of them must
// reach the caller like any other, never end the process.

namespace brisvane::test {
namespace {

// Gives the pattern, and throws on its `throw_at`-th read.
class ThrowingSource final : public ByteSource {
 public:
  // Counts calls from 1 and throws on call `throw_at`; every other call goes to the MemorySource.
  ThrowingSource(ByteSpan data, int throw_at) : inner_(data), throw_at_(throw_at) {}
  Result<std::size_t> read_some(MutableByteSpan buf) override {
    if (++reads_ == throw_at_) throw std::runtime_error("source failed");
    return inner_.read_some(buf);
  }

 private:
  MemorySource inner_;
  int throw_at_;
  int reads_ = 0;
};

// 4 buffers and 3 bytes make a long stream. late_progress throws only once more than 2 buffers are
// reported, so some work has already run on both sides by then.
TEST(TransferStream, FailuresThrownOnEitherThreadReachTheCaller) {
  const Bytes body = pattern(4 * kTransferChunk + 3);
  const Header h = sample_header(body.size());
  const auto late_progress = [](std::uint64_t done) {
    if (done > 2 * kTransferChunk) throw std::runtime_error("progress failed");
  };
  {  // writer, worker side (the source) and caller side (the progress)
    ThrowingSource src(body, 3);
    MemorySink wire;
    // The source throws on its third read.
    EXPECT_THROW((void)write_transfer(sample_keys(), h, src, wire), std::runtime_error);
    MemorySource plain(body);
    EXPECT_THROW((void)write_transfer(sample_keys(), h, plain, wire, late_progress),
                 std::runtime_error);
  }
  const Bytes wire = write_stream(h, body);
  const std::size_t header_len = 8 + serialize_header(h).size();
  {  // reader, worker side (the connection) and caller side (the progress)
    // The body reader gets a source that starts right after the header, together with the already
    // parsed header h and its raw bytes.
    ThrowingSource src(ByteSpan(wire).subspan(header_len), 3);
    MemorySink sink;
    // The raw header bytes, without the 8 bytes of magic and length.
    const Bytes head(wire.begin() + 8, wire.begin() + static_cast<long>(header_len));
    EXPECT_THROW((void)decrypt_and_verify_body(sample_keys(), h, head, src, sink),
                 std::runtime_error);
    MemorySource rest(ByteSpan(wire).subspan(header_len));
    EXPECT_THROW(
        (void)decrypt_and_verify_body(sample_keys(), h, head, rest, sink, late_progress),
        std::runtime_error);
  }
}

}  // namespace
}  // namespace brisvane::test
