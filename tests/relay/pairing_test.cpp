// A handler of the program that fails while a pairing is handled, on both
// routes: through the relay (the session's loop over a scripted socket) and
// on the LAN (a started engine, whose thread "udp" reads hellos sent from
// loopback addresses). The failure skips nothing else of that hello, and the
// next hello is handled. The LAN rows run inside scripts/in-netns only: a
// started engine announces itself.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/discovery.hpp"
#include "engine/start.hpp"
#include "engine/state.hpp"
#include "fakes.hpp"
#include "net/netutil.hpp"
#include "paths.hpp"
#include "proto/hello.hpp"
#include "relay/messages.hpp"
#include "relay/seal.hpp"
#include "relay/session.hpp"
#include "support/testbed/testbed.hpp"

namespace brisvane::relay_test {
namespace {

enum class Route { Relay, Lan };
enum class Failing { History, PeersChanged };

// The two devices that say hello, one after the other, and the loopback
// addresses they use on the LAN.
struct Device {
  std::string id, name, address;
};
const Device kFirst{"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "laptop", "127.77.40.1"};
const Device kSecond{"11111111-2222-4333-8444-555555555555", "desktop", "127.77.40.2"};

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// What the program's handler saw on the thread that handles hellos, in
// order: "paired <name>" for a pairing entry and "peers changed". It throws
// on the row's kind of event once the first device was paired, once.
class Handler {
 public:
  Handler(Failing failing, std::function<bool()> on_hello_thread)
      : failing_(failing), on_hello_thread_(std::move(on_hello_thread)) {}

  void operator()(const EngineEvent& e) {
    if (!on_hello_thread_()) return;
    bool fail = false;
    {
      std::lock_guard lk(m_);
      if (const auto* h = std::get_if<events::History>(&e); h && h->entry.text.starts_with("Paired with ")) {
        const std::string name = h->entry.text.substr(12, h->entry.text.find(' ', 12) - 12);
        seen_.push_back("paired " + name);
        fail = failing_ == Failing::History && thrown_ == 0;
      } else if (std::holds_alternative<events::PeersChanged>(e)) {
        seen_.push_back("peers changed");
        fail = failing_ == Failing::PeersChanged && thrown_ == 0 && saw("paired " + kFirst.name);
      }
      thrown_ += fail;
    }
    cv_.notify_all();
    if (fail) throw std::runtime_error("the handler failed");
  }

  // Waits until a PeersChanged came after the pairing entry of `name`.
  bool wait_reported(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return reported(name, ""); });
  }
  // True when a PeersChanged came after the pairing entry of `name` and
  // before `before` (at any time after it when `before` is empty).
  bool peers_changed_after(const std::string& name, const std::string& before = "") {
    std::lock_guard lk(m_);
    return reported(name, before);
  }
  int thrown() {
    std::lock_guard lk(m_);
    return thrown_;
  }

 private:
  bool saw(const std::string& entry) const { return std::find(seen_.begin(), seen_.end(), entry) != seen_.end(); }
  bool reported(const std::string& name, const std::string& before) const {
    auto it = std::find(seen_.begin(), seen_.end(), "paired " + name);
    if (it == seen_.end()) return false;
    auto end = before.empty() ? seen_.end() : std::find(it, seen_.end(), before);
    return std::find(it, end, "peers changed") != end;
  }

  Failing failing_;
  std::function<bool()> on_hello_thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  int thrown_ = 0;
};

// What one row found, the same for both routes.
struct Found {
  bool first_answered = false;   // a "reply" went to the first device
  bool first_reported = false;   // PeersChanged after its pairing, before the next pairing
  bool second_paired = false;    // the next hello was handled: the device is stored
  bool second_answered = false;
  bool second_reported = false;
  int thrown = 0;
};

class Pairing : public RelayFixture {
 protected:
  static std::string hello_text(const Keys& keys, const Device& d, std::uint64_t ts) {
    std::string out;
    EXPECT_TRUE(serialize_hello(hello_new(keys, kHelloKindHello, d.id, d.name, 0, ts), out));
    return out;
  }

  // The relay: both hellos arrive as frames of one session, a second apart,
  // on a fresh engine.
  Found through_relay(Failing failing, const std::filesystem::path& data) {
    rec_.clear();
    engine_ = engine_new(data, rec_.callback(), time_.mono.fn());
    EXPECT_TRUE(set_key_blocking(*engine_, kLongKey));
    auto handler = std::make_shared<Handler>(failing, [] { return true; });
    rec_.set_hook([handler](const EngineEvent& e) { (*handler)(e); });
    const auto credentials = relay_credentials(*engine_).value();
    const Keys& keys = *credentials.keys;
    auto frame = [&](const Device& d) {
      return relay_frame(parse_uuid_bytes(d.id).value(), relay_seal(keys, as_bytes(hello_text(keys, d, time_.wall))));
    };
    FakeSocket socket(time_, {{1000ms, binary_message(frame(kFirst))},
                              {2000ms, binary_message(frame(kSecond))},
                              {3000ms, closed_message(4001)}});
    const SessionInputs inputs{credentials, "http://127.0.0.1:9", SessionAnswer{"tok", 0, 4096, 1048576},
                               3300000ms};
    const SessionEnd end = serve_session(*engine_, client_, env(), inputs, socket);
    rec_.set_hook({});
    EXPECT_EQ(end.kind, SessionEnd::Kind::ReconnectNow) << "ended by the service, not by the failure";

    Found found;
    for (const Bytes& f : socket.binaries) {
      const auto parts = split_relay_frame(f).value();
      const Bytes plain = relay_unseal(keys, parts.sealed);
      std::size_t n = plain.size();
      while (n > 0 && plain[n - 1] == 0) --n;
      const auto hello = deserialize_hello(ByteSpan(plain.data(), n));
      if (!hello || hello->kind != kHelloKindReply) continue;
      found.first_answered |= parts.device == parse_uuid_bytes(kFirst.id).value();
      found.second_answered |= parts.device == parse_uuid_bytes(kSecond.id).value();
    }
    collect(*engine_, *handler, found);
    return found;
  }

  // The LAN: a freshly started engine; each device sends its hello from its
  // own address and listens there, at the discovery port, for the answer.
  // The engine's threads are never joined: its handler lives as long as
  // they do.
  Found on_lan(Failing failing, const std::filesystem::path& data) {
    auto handler = std::make_shared<Handler>(failing, [] { return thread_name() == "udp"; });
    auto engine = engine_new(data, [handler](EngineEvent e) { (*handler)(e); });
    EXPECT_TRUE(set_key_blocking(*engine, kLongKey));
    EXPECT_TRUE(start_engine(engine, PortChoice{0, 0}).has_value());
    const std::uint16_t port = local_port(engine->udp_socket.lock()->value().get()).value();
    const std::string own_id = settings_snapshot(*engine).device_id;
    const Keys keys = derive_keys(kLongKey);

    auto answered = [&](const Device& d) {
      UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const sockaddr_storage at = make_sockaddr(*parse_ipv4(d.address), kDiscoveryPort);
      EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(sockaddr_in)), 0);
      const std::string hello = hello_text(keys, d, now_ms());
      EXPECT_TRUE(send_datagram(socket.get(), as_bytes(hello), *parse_ipv4("127.0.0.1"), port));
      // The answer, among the engine's own announcements to a paired address.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        auto ready = wait_readable(socket.get(), std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        if (!ready || !*ready) break;
        std::array<std::uint8_t, kDiscoveryBufferSize> buf{};
        auto got = receive_datagram(socket.get(), buf);
        if (!got) continue;
        auto h = deserialize_hello(ByteSpan(buf.data(), got->size));
        if (h && h->kind == kHelloKindReply && h->id == own_id) return true;
      }
      return false;
    };
    Found found;
    found.first_answered = answered(kFirst);
    handler->wait_reported(kFirst.name, 10s);
    found.second_answered = answered(kSecond);
    handler->wait_reported(kSecond.name, 10s);
    collect(*engine, *handler, found);
    return found;
  }

  static void collect(Engine& engine, Handler& handler, Found& found) {
    found.first_reported = handler.peers_changed_after(kFirst.name, "paired " + kSecond.name);
    found.second_paired = find_peer(engine, kSecond.id).has_value();
    found.second_reported = handler.peers_changed_after(kSecond.name);
    found.thrown = handler.thrown();
  }
};

// The program's handler fails on the first device's pairing entry, or on
// the PeersChanged that follows it: that device is still answered and
// reported, and the second device's hello is handled in full.
TEST_F(Pairing, AHandlerFailingOnAPairingSkipsNothingOfItOnEitherRoute) {
  struct Row {
    const char* why;
    Route route;
    Failing failing;
  } rows[] = {
      {"relay, History", Route::Relay, Failing::History},
      {"relay, PeersChanged", Route::Relay, Failing::PeersChanged},
      {"LAN, History", Route::Lan, Failing::History},
      {"LAN, PeersChanged", Route::Lan, Failing::PeersChanged},
  };
  bool lan_skipped = false;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const std::filesystem::path data = dir_.path() / ("row" + std::to_string(n++));
    if (row.route == Route::Lan && !testbed::in_isolated_netns()) {
      lan_skipped = true;
      continue;
    }
    const Found f = row.route == Route::Relay ? through_relay(row.failing, data) : on_lan(row.failing, data);
    EXPECT_EQ(f.thrown, 1);
    EXPECT_TRUE(f.first_answered);
    EXPECT_TRUE(f.first_reported);
    EXPECT_TRUE(f.second_paired);
    EXPECT_TRUE(f.second_answered);
    EXPECT_TRUE(f.second_reported);
  }
  if (lan_skipped) GTEST_SKIP() << "the LAN rows need scripts/in-netns (BRISVANE_IN_NETNS=1)";
}

}  // namespace
}  // namespace brisvane::relay_test
