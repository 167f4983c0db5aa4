#include "relay/relay_receive.hpp"

#include <algorithm>
#include <chrono>

#include "engine/receive_path.hpp"
#include "engine/replay.hpp"
#include "lib/json.hpp"
#include "lib/scope_exit.hpp"
#include "lib/text.hpp"
#include "lib/threads.hpp"
#include "paths.hpp"
#include "proto/hello.hpp"
#include "proto/transfer.hpp"
#include "relay/credentials.hpp"
#include "relay/messages.hpp"
#include "relay/session_rules.hpp"

namespace brisvane {

namespace {

bool is_hex_iv(std::string_view iv) {
  return iv.size() == 32 && std::all_of(iv.begin(), iv.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The download of a blob, opened with the IV at its head: each read
// decrypts in place what it got.
class BlobBodyReader final : public ByteSource {
 public:
  BlobBodyReader(ByteSource& download, AesCtr cipher) : download_(download), cipher_(std::move(cipher)) {}
  Result<std::size_t> read_some(MutableByteSpan buf) override {
    auto n = download_.read_some(buf);
    if (n && *n > 0) cipher_.apply(buf.first(*n));
    return n;
  }

 private:
  ByteSource& download_;
  AesCtr cipher_;
};

constexpr std::string_view kIncomingFailedPrefix = "Incoming Brisvane Remote transfer failed: ";
constexpr std::string_view kWrongSignatureText = "Rejected data from Brisvane Remote with a wrong signature.";

bool is_failure_entry(const Entry& e) {
  return e.kind == "error" && (e.text.starts_with(kIncomingFailedPrefix) || e.text.starts_with(kWrongSignatureText));
}

// A handler of the program that fails on the entry loses only the page's
// update: a bad stream is still answered, and its blob still removed.
void add_failure_entry(Engine& engine, const DeviceIdBytes& from, std::string_view text) {
  report_logged([&] { history_add_sender_failure(engine, uuid_text_of(from), text, is_failure_entry); });
}

HttpRequest blob_request(const RelayClient& client, const RelayLink& link, std::string method,
                         const std::string& id) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = link.base_url + "/v1/blobs/" + id;
  request.headers = {{"Authorization", "Bearer " + link.token}};
  request.allow_plain_http = !link.base_url.starts_with("https://");
  request.ca_file = client.env.ca_file;
  request.connect_timeout = client.env.timings.connect_timeout;
  request.stall_timeout = client.env.timings.io_timeout;
  return request;
}

// True when the blob can go from the service: it was received (either
// way), delivered before, or is not a valid transfer. A stream that is
// still being received elsewhere may yet fail there, and a local refusal or
// a broken download says nothing about the blob: those stay to be announced
// again.
bool blob_is_done(const Result<ReceiveOutcome>& result) {
  if (!result) return result.error().kind == IoKind::InvalidData;
  if (result->kind == ReceiveOutcome::Kind::Replayed) return result->delivered_before;
  return true;
}

void handle_inline(Engine& engine, RelayClient& client, const Keys& keys, const InlineJob& job) {
  MemorySource source(job.bytes);
  // The stream cannot be longer than the frame that carried it.
  auto result = relay_receive_stream(engine, keys, job.from, source, kInlineMaxAgeMs, job.bytes.size());
  relay_incoming_result(engine, client, keys, job.from, result);
}

// True when the blob was dealt with for good (received, or not a transfer
// at all) and the service confirmed its removal.
bool handle_blob(Engine& engine, RelayClient& client, const Keys& keys, const BlobJob& job) {
  const std::optional<RelayLink> link = client.link();
  if (!link) return false;
  const auto from = parse_uuid_bytes(job.from);
  // The id goes into an address: only the characters the service uses.
  if (!from || !is_blob_id(job.id)) return false;

  Result<ReceiveOutcome> result = std::unexpected(IoError{});
  {
    HttpRequest get = blob_request(client, *link, "GET", job.id);
    // A download that falls below the pace is given up and the blob kept: a
    // slow service must not hold the receive (and its disk reservation).
    get.rate_floor = {client.env.timings.blob_rate_window, client.env.timings.blob_rate_floor_bytes};
    const auto started = std::chrono::steady_clock::now();
    auto download = client.env.http_stream(get);
    auto status = download->status();
    // Only a 200 carries the blob; anything else leaves it where it is.
    if (!status || *status != 200) return false;
    // Nor may one that keeps the pace hold the one blob lane for days: it is
    // given the time of a blob of its length, at most the largest blob of
    // this session (also when the answer names no length or a larger one).
    const std::uint64_t largest = kSealIvSize + link->blob_max;
    const std::uint64_t length = std::min(download->content_length().value_or(largest), largest);
    download->set_deadline(started + client.env.timings.blob_deadline(length));
    std::array<std::uint8_t, kSealIvSize> iv{};
    if (auto st = download->read_exact(iv); !st) {
      result = std::unexpected(st.error());
    } else {
      BlobBodyReader reader(*download, relay_seal_cipher(keys, iv));
      result = relay_receive_stream(engine, keys, *from, reader, kBlobMaxAgeMs, link->blob_max);
    }
    // Leaving the scope ends the download; the padding is never read.
  }
  relay_incoming_result(engine, client, keys, *from, result);
  if (!blob_is_done(result)) return false;
  HttpRequest remove = blob_request(client, *link, "DELETE", job.id);
  remove.timeout = client.env.timings.delete_timeout;
  remove.max_body = kBlobAnswerMax;
  remove.fail_past_max_body = true;
  const auto answer = client.env.http(remove);
  // A blob still on the service may be announced again; fetching it then
  // gives its sender another acknowledgement and another removal.
  return answer && answer->status >= 200 && answer->status < 300;
}

}  // namespace

std::string ack_sign_text(std::string_view iv, bool ok) {
  return std::string(kAckSignPrefix) + std::string(iv) + "|" + (ok ? "1" : "0");
}

std::string serialize_ack(const Ack& ack) {
  const Json json{{"iv", ack.iv}, {"kind", ack.kind}, {"ok", ack.ok}, {"sig", ack.sig}};
  return json.dump();
}

std::optional<Ack> deserialize_ack(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json || !json->is_object()) return std::nullopt;
  auto iv = json->find("iv");
  auto kind = json->find("kind");
  auto ok = json->find("ok");
  auto sig = json->find("sig");
  if (iv == json->end() || kind == json->end() || ok == json->end() || sig == json->end()) return std::nullopt;
  if (!iv->is_string() || !kind->is_string() || !ok->is_boolean() || !sig->is_string()) return std::nullopt;
  return Ack{iv->get<std::string>(), kind->get<std::string>(), ok->get<bool>(), sig->get<std::string>()};
}

bool relay_handle_ack(RelayClient& client, const Keys& keys, std::string_view text, const DeviceIdBytes& from) {
  auto ack = deserialize_ack(text);
  if (!ack) return false;
  if (ack->kind != "ack" || !is_hex_iv(ack->iv)) return true;
  if (!verify_hello_sig(keys, ack_sign_text(ack->iv, ack->ok), ack->sig)) return true;
  (void)client.complete_ack(ack->iv, from, ack->ok);
  return true;
}

Result<ReceiveOutcome> relay_receive_stream(Engine& engine, const Keys& keys, const DeviceIdBytes& from,
                                            ByteSource& source, std::uint64_t max_age_ms,
                                            std::uint64_t max_stream_bytes) {
  auto received = read_transfer_header(source, now_ms(), max_age_ms);
  if (!received) return std::unexpected(received.error());
  const Header& header = received->header;
  // Checked before the receive reserves disk space for the announced size:
  // no stream of ours is longer than the limit its carrier allows.
  if (header.size > max_stream_bytes ||
      received->bytes.size() + kStreamFraming + header.size > max_stream_bytes) {
    return fail(IoKind::InvalidData, std::string(kStreamTooLarge));
  }
  const auto sender = parse_uuid_bytes(header.from);
  if (!is_hex_iv(header.iv) || !sender || *sender != from ||
      ascii_equal_nocase(header.from, settings_snapshot(engine).device_id)) {
    return fail(IoKind::InvalidData, "The sender does not match");
  }
  {
    auto replay = engine.replay.lock();
    const bool in_flight = replay->in_flight.contains(replay_key(header.iv));
    if (!replay_check(*replay, header.iv, now_ms())) {
      return ReceiveOutcome{ReceiveOutcome::Kind::Replayed, header.iv, false, !in_flight};
    }
  }
  // The IV is in flight from here. The receive path commits it when it
  // delivers the content, before the program's handlers run for a file, so
  // that the same stream, sent or announced again, is refused from then on,
  // after a restart too. A crash between the delivery and the commit's
  // write lets it be delivered again: at least once. Every other way out
  // gives the IV back, an exception included (an event callback that
  // failed while a file was still being written): its lane goes on, and
  // the stream announced again is then received instead of refused for the
  // rest of the run.
  bool delivered = false;
  const ScopeExit give_back([&] {
    if (!delivered) replay_release(*engine.replay.lock(), header.iv);
  });
  auto body = receive_transfer_body(engine, keys, header, received->bytes, source, Route::Remote);
  delivered = body && *body;
  if (!body) return std::unexpected(body.error());
  return ReceiveOutcome{ReceiveOutcome::Kind::Received, header.iv, *body, false};
}

void relay_incoming_result(Engine& engine, RelayClient& client, const Keys& keys, const DeviceIdBytes& from,
                           const Result<ReceiveOutcome>& result) {
  if (!result) {
    add_failure_entry(engine, from, std::string(kIncomingFailedPrefix) + result.error().text);
    return;
  }
  bool ok = result->ok;
  if (result->kind == ReceiveOutcome::Kind::Replayed) {
    // Delivered before: the sender may have missed the first answer.
    if (!result->delivered_before) return;
    ok = true;
  } else if (!ok) {
    add_failure_entry(engine, from, kWrongSignatureText);
  }
  Ack ack{result->iv, "ack", ok, sign_text(keys, ack_sign_text(result->iv, ok))};
  const std::string text = serialize_ack(ack);
  (void)client.send_binary(from, relay_seal(keys, as_bytes(text)));
}

bool relay_handle_job(Engine& engine, RelayClient& client, RelayJob job) {
  const auto credentials = relay_credentials(engine);
  if (!credentials || !credentials->keys) return false;
  const Keys& keys = *credentials->keys;
  if (auto* in = std::get_if<InlineJob>(&job)) {
    handle_inline(engine, client, keys, *in);
    return false;
  }
  return handle_blob(engine, client, keys, std::get<BlobJob>(job));
}

bool RelayJobQueues::push_inline(InlineJob job) {
  std::lock_guard lk(m_);
  if (inline_closed_) return false;
  const std::size_t n = job.bytes.size();
  if (n > kInlineBytesMax - std::min(kInlineBytesMax, inline_bytes_)) {
    ++inline_dropped_;
    return false;
  }
  inline_bytes_ += n;
  inline_.push_back(std::move(job));
  cv_.notify_all();
  return true;
}

bool RelayJobQueues::push_blob(BlobJob job) {
  std::lock_guard lk(m_);
  if (blob_closed_) return false;
  if (blob_ids_.contains(job.id) || finished_.contains(job.id)) return false;
  if (blobs_.size() >= kBlobJobsMax) {
    ++blob_dropped_;
    return false;
  }
  blob_ids_.insert(job.id);
  blobs_.push_back(std::move(job));
  cv_.notify_all();
  return true;
}

std::optional<InlineJob> RelayJobQueues::next_inline() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return !inline_.empty() || inline_closed_; });
  if (inline_.empty()) return std::nullopt;
  InlineJob job = std::move(inline_.front());
  inline_.pop_front();
  return job;
}

std::optional<BlobJob> RelayJobQueues::next_blob() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return !blobs_.empty() || blob_closed_; });
  if (blobs_.empty()) return std::nullopt;
  BlobJob job = std::move(blobs_.front());
  blobs_.pop_front();
  return job;
}

void RelayJobQueues::inline_done(std::size_t bytes) {
  std::lock_guard lk(m_);
  inline_bytes_ -= std::min(inline_bytes_, bytes);
}

void RelayJobQueues::blob_done(const std::string& id, bool finished) {
  std::lock_guard lk(m_);
  blob_ids_.erase(id);
  if (!finished || !finished_.insert(id).second) return;
  finished_order_.push_back(id);
  if (finished_order_.size() > kFinishedIdsKept) {
    finished_.erase(finished_order_.front());
    finished_order_.pop_front();
  }
}

void RelayJobQueues::close_inline() {
  std::lock_guard lk(m_);
  inline_closed_ = true;
  inline_.clear();
  cv_.notify_all();
}

void RelayJobQueues::close_blob() {
  std::lock_guard lk(m_);
  blob_closed_ = true;
  blobs_.clear();
  cv_.notify_all();
}

void RelayJobQueues::close() {
  close_inline();
  close_blob();
}

std::uint64_t RelayJobQueues::inline_dropped() const {
  std::lock_guard lk(m_);
  return inline_dropped_;
}

std::uint64_t RelayJobQueues::blob_dropped() const {
  std::lock_guard lk(m_);
  return blob_dropped_;
}

Status start_relay_workers(const std::shared_ptr<Engine>& engine, const std::shared_ptr<RelayClient>& client) {
  auto queues = std::make_shared<RelayJobQueues>();
  client->job_queues = queues;
  client->hooks.inline_transfer = [queues](const DeviceIdBytes& from, Bytes plaintext) {
    (void)queues->push_inline(InlineJob{from, std::move(plaintext)});
  };
  client->hooks.blob_stored = [queues](const std::string& id, const std::string& from) {
    (void)queues->push_blob(BlobJob{id, from});
  };
  // The loop runs on "relay", which holds a share of the client already.
  RelayClient* raw = client.get();
  client->hooks.acknowledgement = [raw](std::string_view text, const DeviceIdBytes& from, const Keys& keys) {
    return relay_handle_ack(*raw, keys, text, from);
  };
  client->hooks.delivery_error = [raw](const std::string& to, const std::string& code) {
    raw->complete_on_delivery_error(to, code);
  };
  // A job that ends by an exception is logged and given up like a failed
  // one (a blob stays on the service), and its lane takes the next: while
  // the session says "connected", both kinds of transfer keep arriving. A
  // worker that ends all the same closes its own lane only, so that queuing
  // there drops the job instead of keeping it for ever.
  auto inline_worker = [engine, client, queues] {
    const ScopeExit closed([&] { queues->close_inline(); });
    while (auto job = queues->next_inline()) {
      const std::size_t bytes = job->bytes.size();
      run_logged("relay-in: a job ended by a failure", [&] { relay_handle_job(*engine, *client, std::move(*job)); });
      queues->inline_done(bytes);
    }
  };
  auto blob_worker = [engine, client, queues] {
    const ScopeExit closed([&] { queues->close_blob(); });
    while (auto job = queues->next_blob()) {
      const std::string id = job->id;
      bool finished = false;
      run_logged("relay-blob: a job ended by a failure", [&] { finished = relay_handle_job(*engine, *client, std::move(*job)); });
      queues->blob_done(id, finished);
    }
  };
  if (auto st = spawn_named_thread("relay-in", 0, inline_worker); !st) return st;
  return spawn_named_thread("relay-blob", 0, blob_worker);
}

}  // namespace brisvane
