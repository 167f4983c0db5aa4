// The relay route of a send: the whole stream is built once in one buffer
// (room for the seal's IV in front, the padding behind), sealed in place, and
// either queued inline for a device that is on the service or uploaded as a
// stored blob; then the sender waits for the recipient's acknowledgement.
#include <algorithm>
#include <limits>

#include "engine/engine.hpp"
#include "engine/receive_files.hpp"
#include "lib/hex.hpp"
#include "lib/random.hpp"
#include "lib/text.hpp"
#include "paths.hpp"
#include "relay/client.hpp"
#include "relay/session_rules.hpp"

namespace brisvane {

namespace {

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Appends into the send buffer, never beyond what was reserved for it.
class BufferSink final : public ByteSink {
 public:
  BufferSink(Bytes& buffer, std::size_t limit) : buffer_(buffer), limit_(limit) {}
  Status write_all(ByteSpan data) override {
    if (buffer_.size() + data.size() > limit_) return fail(IoKind::InvalidData, "File changed while it was being sent");
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return {};
  }

 private:
  Bytes& buffer_;
  std::size_t limit_;
};

// The buffer holds the seal's IV, then the stream and its padding; this
// seals (or, applied again with the same IV, opens) it in place.
void seal_in_place(const Keys& keys, Bytes& buffer) {
  std::span<std::uint8_t, kSealIvSize> iv(buffer.data(), kSealIvSize);
  relay_seal_cipher(keys, iv).apply(MutableByteSpan(buffer).subspan(kSealIvSize));
}

void fresh_seal_iv(Bytes& buffer) {
  const auto iv = random_bytes16();
  std::copy(iv.begin(), iv.end(), buffer.begin());
}

std::string too_slow_for_size(const Header& header) {
  const std::string what = header.type == "clip" ? "clip" : "file";
  return "Brisvane Remote took too long to take the " + what + " (the connection is too slow for its size)";
}

std::string rejected_by(const Peer& peer) {
  return peer.name + " rejected the transfer (different sync key or clock?)";
}

}  // namespace

bool relay_knows_device(const Engine& engine, std::string_view id) {
  return engine.relay_present.lock()->contains(ascii_lower(id));
}

SendResult RelayClient::send(Engine& engine, const Keys& keys, const Peer& peer, Header& header,
                             ByteSource& source, std::uint64_t size, const TransferProgress& progress) {
  const std::optional<RelayLink> link_copy = link();
  if (!link_copy) return std::unexpected(std::string("Brisvane Remote is not connected"));
  const auto recipient = parse_uuid_bytes(peer.id);
  if (!recipient) return std::unexpected(std::string("That device cannot be reached through Brisvane Remote"));

  header.size = size;
  const auto iv_bytes = random_bytes16();
  header.iv = hex_lower(iv_bytes);
  header.ts = now_ms();
  const std::string header_json = serialize_header(header);
  const std::uint64_t stream_size = add_sat(add_sat(header_json.size(), header.size), 40);
  if (stream_size > link_copy->blob_max || bucket(stream_size) > link_copy->blob_max) {
    return std::unexpected("too large for Brisvane Remote (up to " + human_size(link_copy->blob_max) +
                           "). Connect to the same network or Tailscale");
  }

  // One buffer: seal IV, stream, padding. The limits above keep it within
  // what memory can hold.
  const std::size_t padded = static_cast<std::size_t>(bucket(stream_size));
  Bytes buffer;
  buffer.reserve(kSealIvSize + padded);
  buffer.resize(kSealIvSize);
  {
    BufferSink sink(buffer, kSealIvSize + static_cast<std::size_t>(stream_size));
    if (auto st = write_transfer(keys, header, source, sink, progress); !st) return std::unexpected(st.error().text);
  }
  const std::size_t stream_length = buffer.size() - kSealIvSize;
  buffer.resize(kSealIvSize + static_cast<std::size_t>(bucket(stream_length)), 0);

  if (relay_knows_device(engine, peer.id) && bucket(stream_length) <= link_copy->inline_max) {
    auto slot = register_pending_ack(peer.id, header.iv, true);
    fresh_seal_iv(buffer);
    seal_in_place(keys, buffer);
    const bool queued = send_binary(*recipient, buffer);
    if (!queued) {
      forget_pending_ack(header.iv);
      return std::unexpected(std::string("Lost the connection to Brisvane Remote"));
    }
    AckOutcome outcome;
    const AckSlot::Wait wait = slot->wait(env.timings.ack_wait, outcome);
    forget_pending_ack(header.iv);
    if (wait == AckSlot::Wait::TimedOut) return std::unexpected(peer.name + " did not confirm");
    if (wait == AckSlot::Wait::Closed) return std::unexpected(std::string("Lost the connection to Brisvane Remote"));
    switch (outcome.kind) {
      case AckOutcome::Kind::Acked:
        if (outcome.ok) return SendSuccess{false};
        return std::unexpected(rejected_by(peer));
      case AckOutcome::Kind::Refused:
        return std::unexpected(outcome.text);
      case AckOutcome::Kind::Offline:
        break;
    }
    // Offline: open the inline seal again and go on as a blob.
    seal_in_place(keys, buffer);
  }

  auto slot = register_pending_ack(peer.id, header.iv, false);
  fresh_seal_iv(buffer);
  seal_in_place(keys, buffer);
  HttpRequest request;
  request.method = "POST";
  request.url = link_copy->base_url + "/v1/blobs?to=" + ascii_lower(peer.id);
  request.headers = {{"Authorization", "Bearer " + link_copy->token},
                     {"Content-Type", "application/octet-stream"}};
  request.body_view = buffer;
  request.allow_plain_http = !link_copy->base_url.starts_with("https://");
  request.ca_file = env.ca_file;
  request.connect_timeout = env.timings.connect_timeout;
  request.stall_timeout = env.timings.io_timeout;
  request.rate_floor = {env.timings.blob_rate_window, env.timings.blob_rate_floor_bytes};
  // Keeping the pace is not enough either: the upload (and the sealed
  // buffer it holds) is given the time of a blob of its size.
  request.timeout = env.timings.blob_deadline(buffer.size());
  request.max_body = kBlobAnswerMax;
  request.fail_past_max_body = true;
  auto answer = env.http(request);
  // The sealed copy is no longer needed while the send waits.
  Bytes().swap(buffer);
  if (!answer) {
    forget_pending_ack(header.iv);
    // An answer past the size cap is no answer this side can trust.
    if (answer.error().kind == IoKind::InvalidData)
      return std::unexpected(std::string("Brisvane Remote sent an unexpected answer"));
    // Cut by the blob's deadline while bytes still moved, or by the pace
    // floor: the service was there and taking it, only too slowly for its
    // size. A connection on which nothing moved for the stall time, or for
    // half of it when the deadline came (a dropped network, a forgotten NAT
    // flow; kind Stalled), or one that broke or could not be made, is a
    // lost one.
    if (answer.error().kind == IoKind::TimedOut) return std::unexpected(too_slow_for_size(header));
    return std::unexpected(std::string("Lost the connection to Brisvane Remote"));
  }
  const long status = answer->status;
  if (status < 200 || status >= 300) {
    forget_pending_ack(header.iv);
    if (status == 400) return std::unexpected(peer.name + " has not used Brisvane Remote yet");
    if (status == 413) return std::unexpected(std::string("it is too large for Brisvane Remote"));
    if (status == 429) return std::unexpected(std::string("Brisvane Remote's data or waiting-file limit is reached"));
    // Also a redirect or an informational answer: nothing was stored.
    return std::unexpected("Brisvane Remote answered " + std::to_string(status));
  }
  if (!relay_knows_device(engine, peer.id)) {
    forget_pending_ack(header.iv);
    return SendSuccess{true};
  }
  AckOutcome outcome;
  const AckSlot::Wait wait = slot->wait(env.timings.ack_wait, outcome);
  forget_pending_ack(header.iv);
  if (wait == AckSlot::Wait::Outcome && outcome.kind == AckOutcome::Kind::Acked) {
    if (outcome.ok) return SendSuccess{false};
    return std::unexpected(rejected_by(peer));
  }
  return SendSuccess{true};
}

}  // namespace brisvane
