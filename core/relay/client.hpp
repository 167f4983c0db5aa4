// The relay client object: what the rest of the engine sees of a running
// session (the link with its outgoing queue), the hooks through which the
// message loop hands on what it does not handle itself, and the environment
// (clocks, sleeping, randomness, network) that tests replace.
//
// One RelayClient per engine; it is the engine's RelayRoute and is shared by
// the thread "relay" and every sender. It holds no reference to the engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/relay_route.hpp"
#include "lib/bytes.hpp"
#include "lib/clock.hpp"
#include "lib/http.hpp"
#include "lib/locked.hpp"
#include "relay/frame_socket.hpp"
#include "relay/seal.hpp"
#include "relay/timings.hpp"
#include "relay/websocket.hpp"

namespace brisvane {

class RelayJobQueues;

// Frames waiting to be written by the message loop; many senders, one
// reader. Once closed (the session ended) nothing more is taken.
class OutQueue {
 public:
  // False when the queue is closed.
  bool push(Bytes frame);
  std::vector<Bytes> take_all();
  void close();

 private:
  std::mutex m_;
  std::deque<Bytes> frames_;
  bool closed_ = false;
};

// A running session, as senders see it.
struct RelayLink {
  std::shared_ptr<OutQueue> queue;
  std::string base_url;
  std::string token;  // never shown anywhere
  std::uint64_t inline_max = 0;
  std::uint64_t blob_max = 0;
};

// What the relay needs of the outside world; tests give fakes.
struct RelayEnv {
  MonoClock clock;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::uint64_t()> random;
  std::function<std::uint64_t()> wall_ms;
  std::function<Result<HttpResponse>(const HttpRequest&)> http;
  std::function<std::unique_ptr<HttpBodyStream>(const HttpRequest&)> http_stream;
  std::function<Result<std::unique_ptr<FrameSocket>>(const WebSocketOptions&)> open_socket;
  std::optional<std::filesystem::path> ca_file;
  RelayTimings timings;
};

// The real clocks, sleep, random source, libcurl and WebSocket.
RelayEnv system_relay_env(RelayTimings timings, std::optional<std::filesystem::path> ca_file);

// Presence news waiting to go out, and when each kind last went out.
struct PresencePace {
  bool peers_changed = false;
  bool group_hello = false;
  std::optional<MonoTime> last_peers_changed;
  std::optional<MonoTime> last_group_hello;
};

// What the message loop hands on (transfers, acknowledgements, delivery
// errors, stored blobs). Unset hooks drop what they would get.
struct RelayHooks {
  std::function<void(const DeviceIdBytes& from, Bytes plaintext)> inline_transfer;
  // True when `text` was an acknowledgement (handled); false lets the loop
  // try it as a hello. `keys` are the session's, which opened the frame.
  std::function<bool(std::string_view text, const DeviceIdBytes& from, const Keys& keys)> acknowledgement;
  std::function<void(const std::string& to, const std::string& code)> delivery_error;
  std::function<void(const std::string& blob_id, const std::string& from)> blob_stored;
};

// What completes a relay send that waits for its acknowledgement.
struct AckOutcome {
  enum class Kind { Acked, Offline, Refused };
  Kind kind = Kind::Acked;
  bool ok = false;   // Acked: the recipient's tag check
  std::string text;  // Refused: shown to the user
};

// One waiting send's mailbox: written at most once, or closed when the
// session ends.
class AckSlot {
 public:
  enum class Wait { Outcome, TimedOut, Closed };
  void complete(AckOutcome outcome);
  void close();
  // Waits up to `timeout`; `out` is set on Outcome.
  Wait wait(std::chrono::milliseconds timeout, AckOutcome& out);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<AckOutcome> value_;
  bool closed_ = false;
};

struct PendingAck {
  std::shared_ptr<AckSlot> slot;
  std::string peer;  // the recipient's id, lowercased
  bool inline_send = false;
};

class RelayClient final : public RelayRoute {
 public:
  RelayClient() = default;

  bool connected() const override;
  SendResult send(Engine& engine, const Keys& keys, const Peer& peer, Header& header, ByteSource& source,
                  std::uint64_t size, const TransferProgress& progress) override;

  std::optional<RelayLink> link() const;
  void set_link(RelayLink link);
  // Removes the link and closes its queue.
  void clear_link();

  // Queues one frame (recipient, then `sealed`) on the session; false when no
  // session is up or it ended meanwhile.
  bool send_binary(const DeviceIdBytes& recipient, ByteSpan sealed);

  // Presence news merged by the message loop; only the thread "relay".
  PresencePace presence;

  RelayHooks hooks;  // set before the thread "relay" starts
  // What the hooks feed "relay-in" and "relay-blob" (set with the hooks).
  std::shared_ptr<RelayJobQueues> job_queues;
  // The HTTP agent, certificates and timings that sends and blob downloads
  // use; set before the thread "relay" starts.
  RelayEnv env;

  // Sends waiting for their acknowledgement, by the stream's iv text.
  // Registering an iv again closes the older entry's slot.
  std::shared_ptr<AckSlot> register_pending_ack(std::string_view peer_id, const std::string& iv, bool inline_send);
  void forget_pending_ack(const std::string& iv);
  // Completes every inline send to `to` with the outcome of an error notice.
  void complete_on_delivery_error(std::string_view to, std::string_view code);
  // Completes the send waiting for `iv` when it went to `from`; false when no
  // such send waits.
  bool complete_ack(const std::string& iv, const DeviceIdBytes& from, bool ok);

 private:
  Locked<std::optional<RelayLink>> link_;
  Locked<std::unordered_map<std::string, PendingAck>> pending_acks_;
};

// True when the device's id, lowercased, is present on the relay.
bool relay_knows_device(const Engine& engine, std::string_view id);

}  // namespace brisvane
