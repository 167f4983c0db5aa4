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
  source.set_deadline(std::nullopt);
  const Header& header = received->header;

  {
    auto replay = engine.replay.lock();
    if (!replay_check(*replay, header.iv, now_ms())) return {};  // silently: no answer
  }

  // Body and tag are read ahead on a second thread while this one decrypts;
  // nothing past the tag is read.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t rest = header.size > kMax - kTagLength ? kMax : header.size + kTagLength;
  Result<bool> verified = false;
  {
    OverlapOptions options;
    options.wake = [fd] { ::shutdown(fd, SHUT_RD); };
    PrefetchSource ahead(source, std::move(options), rest);
    verified = receive_transfer_body(engine, keys, header, received->bytes, ahead, Route::Lan);
  }

  if (verified && *verified) {
    {
      auto replay = engine.replay.lock();
      replay_commit(*replay, header.iv, header.ts, now_ms());
    }
    return write_answer(fd, 0x01);
  }
  {
    auto replay = engine.replay.lock();
    replay_release(*replay, header.iv);
  }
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

void receive_thread_main(std::shared_ptr<Engine> engine, UniqueFd socket,
                         const ReceiverLimits& limits) {
  struct GiveBackPlace {
    Engine& engine;
    ~GiveBackPlace() { engine.active_receives.fetch_sub(1); }
  } give_back{*engine};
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
    const int fd = socket.release();
    auto started = spawn_named_thread("receive", 0, [engine, fd, limits] {
      receive_thread_main(engine, UniqueFd(fd), limits);
    });
    if (!started) {
      UniqueFd(fd).reset();
      engine->active_receives.fetch_sub(1);
    }
  }
}

void accept_thread_main(std::shared_ptr<Engine> engine, UniqueFd listener) {
  tcp_accept_loop(engine, listener.get());
}

}  // namespace brisvane
