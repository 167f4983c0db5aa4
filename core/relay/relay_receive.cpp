#include "relay/relay_receive.hpp"

#include <algorithm>

#include "engine/receive_path.hpp"
#include "engine/replay.hpp"
#include "lib/json.hpp"
#include "lib/scope_exit.hpp"
#include "lib/text.hpp"
#include "paths.hpp"
#include "proto/hello.hpp"
#include "proto/transfer.hpp"
#include "relay/credentials.hpp"
#include "relay/messages.hpp"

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

void add_failure_entry(Engine& engine, const DeviceIdBytes& from, std::string_view text) {
  history_add_sender_failure(engine, uuid_text_of(from), text, is_failure_entry);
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

void handle_blob(Engine& engine, RelayClient& client, const Keys& keys, const BlobJob& job) {
  const std::optional<RelayLink> link = client.link();
  if (!link) return;
  const auto from = parse_uuid_bytes(job.from);
  // The id goes into an address: only the characters the service uses.
  if (!from || !is_blob_id(job.id)) return;

  Result<ReceiveOutcome> result = std::unexpected(IoError{});
  {
    auto download = client.env.http_stream(blob_request(client, *link, "GET", job.id));
    auto status = download->status();
    // Only a 200 carries the blob; anything else leaves it where it is.
    if (!status || *status != 200) return;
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
  if (blob_is_done(result)) (void)client.env.http(blob_request(client, *link, "DELETE", job.id));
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
  auto body = receive_transfer_body(engine, keys, header, received->bytes, source, Route::Remote);
  auto replay = engine.replay.lock();
  if (body && *body) {
    // Delivered: remembered for good, so that the same stream, sent or
    // announced again, is never delivered a second time.
    replay_commit(*replay, header.iv, header.ts, now_ms());
  } else {
    replay_release(*replay, header.iv);
  }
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

void relay_handle_job(Engine& engine, RelayClient& client, RelayJob job) {
  const auto credentials = relay_credentials(engine);
  if (!credentials || !credentials->keys) return;
  const Keys& keys = *credentials->keys;
  if (auto* in = std::get_if<InlineJob>(&job)) {
    handle_inline(engine, client, keys, *in);
  } else {
    handle_blob(engine, client, keys, std::get<BlobJob>(job));
  }
}

Status start_relay_workers(const std::shared_ptr<Engine>& engine, const std::shared_ptr<RelayClient>& client) {
  auto inline_jobs = std::make_shared<RelayJobs>();
  auto blob_jobs = std::make_shared<RelayJobs>();
  client->hooks.inline_transfer = [inline_jobs](const DeviceIdBytes& from, Bytes plaintext) {
    inline_jobs->send(InlineJob{from, std::move(plaintext)});
  };
  client->hooks.blob_stored = [blob_jobs](const std::string& id, const std::string& from) {
    blob_jobs->send(BlobJob{id, from});
  };
  // The loop runs on "relay", which holds a share of the client already.
  RelayClient* raw = client.get();
  client->hooks.acknowledgement = [raw](std::string_view text, const DeviceIdBytes& from, const Keys& keys) {
    return relay_handle_ack(*raw, keys, text, from);
  };
  client->hooks.delivery_error = [raw](const std::string& to, const std::string& code) {
    raw->complete_on_delivery_error(to, code);
  };
  auto worker = [engine, client](std::shared_ptr<RelayJobs> jobs) {
    return [engine, client, jobs] {
      // A worker that ends by an exception takes no more jobs: queuing one
      // then drops it instead of keeping it for ever.
      const ScopeExit closed([&] { jobs->close(); });
      while (auto job = jobs->recv()) relay_handle_job(*engine, *client, std::move(*job));
    };
  };
  if (auto st = spawn_named_thread("relay-in", 0, worker(inline_jobs)); !st) return st;
  return spawn_named_thread("relay-blob", 0, worker(blob_jobs));
}

}  // namespace brisvane
