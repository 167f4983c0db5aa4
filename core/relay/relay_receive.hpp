// Transfers that reach this device through the relay: inline frames and
// stored blobs, each taken by a worker thread of its own ("relay-in",
// "relay-blob") from a channel the message loop feeds, checked, delivered
// through the same receive path as the LAN, and answered with a signed,
// sealed acknowledgement. Also that acknowledgement record and its check.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "engine/engine.hpp"
#include "lib/threads.hpp"
#include "relay/client.hpp"

namespace brisvane {

inline constexpr std::uint64_t kInlineMaxAgeMs = 900000;
inline constexpr std::uint64_t kBlobMaxAgeMs = 87300000;
// The fixed start of an acknowledgement's signed text; the same on every
// device.
inline constexpr std::string_view kAckSignPrefix = "ACK|";

struct InlineJob {
  DeviceIdBytes from;
  Bytes bytes;  // the unsealed plaintext, padding included
};
struct BlobJob {
  std::string id;
  std::string from;  // the sender's id, lowercased
};
using RelayJob = std::variant<InlineJob, BlobJob>;

// The jobs waiting for "relay-in" and "relay-blob". The service decides how
// fast they come, so both are bounded: inline jobs by the bytes they hold
// (counting the job being handled), stored-blob jobs by number. A blob id
// that is queued or being fetched is not queued again, and neither is one
// whose blob was fetched and removed in this run. What does not fit is
// dropped and counted: a lost inline frame ends as the sender's wait for its
// acknowledgement, and a blob left on the service is announced again at the
// next session.
class RelayJobQueues {
 public:
  static constexpr std::size_t kInlineBytesMax = 16 * 1024 * 1024;
  static constexpr std::size_t kBlobJobsMax = 256;
  static constexpr std::size_t kFinishedIdsKept = 4096;

  // False when the job was dropped.
  bool push_inline(InlineJob job);
  bool push_blob(BlobJob job);
  // Wait for the next job; nothing once closed.
  std::optional<InlineJob> next_inline();
  std::optional<BlobJob> next_blob();
  // The job taken last is over: its bytes are free again, or its blob id is
  // free again (`finished` false: the blob stays on the service and may be
  // announced and fetched again) or done for this run (`finished` true).
  void inline_done(std::size_t bytes);
  void blob_done(const std::string& id, bool finished);
  // Each lane ends on its own: what it held is dropped and it refuses more.
  void close_inline();
  void close_blob();
  void close();

  std::uint64_t inline_dropped() const;
  std::uint64_t blob_dropped() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<InlineJob> inline_;
  std::deque<BlobJob> blobs_;
  std::size_t inline_bytes_ = 0;
  std::unordered_set<std::string> blob_ids_;  // queued or being fetched
  std::unordered_set<std::string> finished_;
  std::deque<std::string> finished_order_;
  std::uint64_t inline_dropped_ = 0;
  std::uint64_t blob_dropped_ = 0;
  bool inline_closed_ = false;
  bool blob_closed_ = false;
};

struct Ack {
  std::string iv;
  std::string kind;
  bool ok = false;
  std::string sig;
};

std::string ack_sign_text(std::string_view iv, bool ok);
// Compact JSON, keys sorted.
std::string serialize_ack(const Ack& ack);
// An object with all four members of the right types (others ignored).
std::optional<Ack> deserialize_ack(std::string_view text);

// The message loop's check of an acknowledgement: true when `text` is an
// Ack at all (then the hello reader is not tried); a well-formed, signed
// one completes the matching waiting send.
bool relay_handle_ack(RelayClient& client, const Keys& keys, std::string_view text, const DeviceIdBytes& from);

struct ReceiveOutcome {
  enum class Kind { Received, Replayed };
  Kind kind = Kind::Received;
  std::string iv;
  bool ok = false;  // Received: the tag matched and the content was delivered
  // Replayed: the stream was delivered and committed before (not one still
  // being received), so its sender may be told again.
  bool delivered_before = false;
};

// Magic, header length and tag around a stream's header and body.
inline constexpr std::uint64_t kStreamFraming = 40;
inline constexpr std::string_view kStreamTooLarge = "The transfer is larger than Brisvane Remote carries";

// Header and sender checks, replay guard, then delivery, which commits the
// stream to the replay store at the moment it delivers; a stream not
// delivered gives its IV back. A header whose stream would be longer than
// `max_stream_bytes` is refused as invalid data before anything is
// reserved or written.
Result<ReceiveOutcome> relay_receive_stream(Engine& engine, const Keys& keys, const DeviceIdBytes& from,
                                            ByteSource& source, std::uint64_t max_age_ms,
                                            std::uint64_t max_stream_bytes);

// History and acknowledgement for one received stream.
void relay_incoming_result(Engine& engine, RelayClient& client, const Keys& keys, const DeviceIdBytes& from,
                           const Result<ReceiveOutcome>& result);

// Handles one job (inline or blob). True for a blob that was received or
// found invalid, and then removed from the service.
bool relay_handle_job(Engine& engine, RelayClient& client, RelayJob job);

// Starts "relay-in" and "relay-blob" and points the client's hooks at their
// queues (kept in client->job_queues) and at the acknowledgement and
// delivery-error handlers. A job that ends by an exception (the program's
// event handler failing while a file is being written, say) is logged and
// its lane goes on with the next one; neither lane's end ever closes the
// other.
Status start_relay_workers(const std::shared_ptr<Engine>& engine, const std::shared_ptr<RelayClient>& client);

}  // namespace brisvane
