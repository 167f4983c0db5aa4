#include "engine/lan_receiver.hpp"

#include <sys/socket.h>

#include <limits>
#include <thread>
#include <utility>

#include "engine/engine.hpp"
#include "engine/receive_path.hpp"
#include "net/tcp.hpp"
#include "lib/overlap_io.hpp"
#include "lib/text.hpp"
#include "lib/threads.hpp"
#include "paths.hpp"
#include "proto/transfer.hpp"

namespace brisvane {
std::string receive_failure_reason(const IoError& error) {
  if (error.kind == IoKind::TimedOut) return kSenderStoppedResponding;
  return error.text;
}

namespace {

Status write_answer(int fd, std::uint8_t byte) {
  SocketSink sink(fd);
  return sink.write_all(ByteSpan(&byte, 1));
}

// One connection after the keys were found. Nothing (success, or a refusal
// that is not recorded) or the error to record.
Status receive_connection(Engine& engine, const Keys& keys, int fd, const ReceiverLimits& limits) {
  if (auto st = set_read_timeout(fd, limits.read_timeout); !st) return st;
  if (auto st = set_write_timeout(fd, limits.write_timeout); !st) return st;

  SocketSource source(fd, limits.read_timeout);
  source.set_deadline(std::chrono::steady_clock::now() + limits.header_deadline);
  auto received = read_transfer_header(source, now_ms(), kLanMaxAgeMs);
  if (!received) return std::unexpected(received.error());
  const Header& header = received->header;

  // Larger bodies are read ahead on a second thread while this one decrypts;
  // nothing past the tag is read. From here on the sender must keep a
  // minimum pace instead of meeting one deadline.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t rest = header.size > kMax - kTagLength ? kMax : header.size + kTagLength;
  source.set_deadline(std::nullopt);
  source.set_rate_floor({limits.rate_window, limits.rate_floor_bytes}, rest);

  {
    auto replay = engine.replay.lock();
    if (!replay_check(*replay, header.iv, now_ms())) return {};  // silently: no answer
  }
  // The IV is in flight from here. The receive path commits it when it
  // delivers the content; every other way out gives it back, an exception
  // from an event callback included.
  struct InFlightIv {
    Engine& engine;
    const std::string& iv;
    bool settled = false;  // committed or released
    void release() {
      if (settled) return;
      settled = true;
      auto replay = engine.replay.lock();
      replay_release(*replay, iv);
    }
    ~InFlightIv() { release(); }
  } in_flight{engine, header.iv};

  Result<bool> verified = false;
  if (header.size <= kTransferChunk) {
    // One chunk (every usual clip) arrives in a read or two: reading ahead on
    // a second thread would only add its start and a hand-over before the
    // content is delivered.
    verified = receive_transfer_body(engine, keys, header, received->bytes, source, Route::Lan);
  } else {
    OverlapOptions options;
    options.wake = [fd] { ::shutdown(fd, SHUT_RD); };
    PrefetchSource ahead(source, std::move(options), rest);
    verified = receive_transfer_body(engine, keys, header, received->bytes, ahead, Route::Lan);
  }

  if (verified && *verified) {
    in_flight.settled = true;  // committed on delivery
    return write_answer(fd, 0x01);
  }
  in_flight.release();
  if (!verified) return std::unexpected(verified.error());
  if (auto st = write_answer(fd, 0x00); !st) return st;
  return std::unexpected(invalid_data_error(kWrongSignature));
}

}  // namespace

void handle_lan_connection(Engine& engine, UniqueFd socket, const ReceiverLimits& limits) {
  const std::string peer = peer_address_text(socket.get());
  const auto keys = engine_keys(engine);
  if (!keys) return;  // no sync key: closed without a word
  auto outcome = receive_connection(engine, *keys, socket.get(), limits);
  socket.reset();
  if (!outcome) {
    history_add(engine, "error",
                "Incoming transfer from " + peer + " failed: " + receive_failure_reason(outcome.error()));
  }
}

namespace {

// Takes one of the places of `source`; false when it has all of them.
bool take_source_place(Engine& engine, const std::string& source, unsigned cap) {
  auto counts = engine.receives_by_source.lock();
  unsigned& count = (*counts)[source];
  if (count >= cap) {
    if (count == 0) counts->erase(source);
    return false;
  }
  ++count;
  return true;
}

void give_back_source_place(Engine& engine, const std::string& source) {
  auto counts = engine.receives_by_source.lock();
  auto it = counts->find(source);
  if (it == counts->end()) return;
  if (--it->second == 0) counts->erase(it);
}

}  // namespace

void receive_thread_main(std::shared_ptr<Engine> engine, UniqueFd socket,
                         const ReceiverLimits& limits, std::optional<std::string> source) {
  struct GiveBackPlace {
    Engine& engine;
    const std::optional<std::string>& source;
    ~GiveBackPlace() {
      if (source) give_back_source_place(engine, *source);
      engine.active_receives.fetch_sub(1);
    }
  } give_back{*engine, source};
  handle_lan_connection(*engine, std::move(socket), limits);
}

void tcp_accept_loop(const std::shared_ptr<Engine>& engine, int listener,
                     const ReceiverLimits& limits, std::stop_token stop) {
  // A stop request ends a waiting accept by shutting the listener down.
  std::stop_callback wake(stop, [listener] { ::shutdown(listener, SHUT_RDWR); });
  while (!stop.stop_requested()) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    UniqueFd socket(::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC));
    if (!socket || (addr.ss_family != AF_INET && addr.ss_family != AF_INET6)) {
      socket.reset();
      if (stop.stop_requested()) break;
      std::this_thread::sleep_for(limits.accept_retry);
      continue;
    }
    // The value before the addition decides, so two connections arriving
    // together cannot both take the last place.
    if (engine->active_receives.fetch_add(1) >= limits.max_receives) {
      engine->active_receives.fetch_sub(1);
      continue;  // closed at once: nothing read, answered or recorded
    }
    // The same for one source address that already has its share.
    std::string source = peer_address_text(socket.get());
    if (!take_source_place(*engine, source, limits.max_receives_per_source)) {
      engine->active_receives.fetch_sub(1);
      continue;
    }
    const int fd = socket.release();
    auto started = spawn_named_thread("receive", 0, [engine, fd, limits, source] {
      receive_thread_main(engine, UniqueFd(fd), limits, source);
    });
    if (!started) {
      UniqueFd(fd).reset();
      give_back_source_place(*engine, source);
      engine->active_receives.fetch_sub(1);
    }
  }
}

void accept_thread_main(std::shared_ptr<Engine> engine, UniqueFd listener) {
  tcp_accept_loop(engine, listener.get());
}

}  // namespace brisvane
