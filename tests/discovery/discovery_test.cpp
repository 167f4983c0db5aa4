// Handling received hellos with a hand-moved clock: pairing, refreshing,
// answering, the 10/20/30-second ages, Tailscale addresses, other keys, and
// the freshness of replayed hellos. Sockets appear only in the tests that
// check what actually goes out, and those run inside scripts/in-netns only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "engine/discovery.hpp"
#include "engine/engine.hpp"
#include "proto/hello.hpp"
#include "engine/state.hpp"
#include "support/event_recorder.hpp"
#include "support/temp_dir.hpp"
#include "lib/keys.hpp"
#include "paths.hpp"
#include "settings.hpp"
#include "support/testbed/testbed.hpp"

namespace brisvane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr std::string_view kKey = "ABCD-EFGH-JKLM";
constexpr std::string_view kOtherKey = "ZZZZ-YYYY-XXXX";
const std::string kPeerId = "11111111-2222-4333-8444-555555555555";

using testing::Recorder;

sockaddr_storage from(std::string_view dotted, std::uint16_t port = 40000) {
  return make_sockaddr(*parse_ipv4(dotted), port);
}

std::string wire(const Hello& h) {
  std::string out;
  EXPECT_TRUE(serialize_hello(h, out));
  return out;
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = engine_new(dir_.path(), rec_.callback(), clock_.fn());
    ASSERT_TRUE(set_key_blocking(*engine_, kKey));
    rec_.clear();
  }

  static const Keys& keys() {
    static const Keys k = derive_keys(kKey);
    return k;
  }

  // A hello of the peer, each one newer than the one before.
  std::string peer_hello(std::string_view kind = kHelloKindHello, std::string_view name = "laptop",
                         std::uint16_t port = 47821, std::string_view id = kPeerId) {
    return wire(hello_new(keys(), kind, id, name, port, now_ms() + ++ts_step_));
  }

  DiscoveryOutcome receive(std::string_view bytes, std::string_view sender) {
    return handle_discovery_datagram(*engine_, as_bytes(bytes), from(sender));
  }

  std::optional<Peer> peer(std::string_view id = kPeerId) { return find_peer(*engine_, id); }
  std::vector<Entry> history() { return history_snapshot(*engine_); }

  TempDir dir_;
  ManualClock clock_;
  Recorder rec_;
  std::shared_ptr<Engine> engine_;
  std::uint64_t ts_step_ = 0;
};

TEST_F(Discovery, NewDeviceIsPairedSavedAnsweredAndReported) {
  auto out = receive(peer_hello(kHelloKindHello, "laptop", 47999), "10.1.2.3");
  EXPECT_EQ(out.verdict, LanHelloVerdict::Accepted);
  EXPECT_TRUE(out.paired);
  EXPECT_TRUE(out.saved);
  EXPECT_TRUE(out.replied);
  EXPECT_TRUE(out.peers_changed);
  EXPECT_EQ(peer(), (Peer{kPeerId, "laptop", "linux", "10.1.2.3", 47999}));
  auto on_disk = load_settings(dir_.path());
  ASSERT_EQ(on_disk.settings.peers.size(), 1u);
  EXPECT_EQ(on_disk.settings.peers[0].ip, "10.1.2.3");
  ASSERT_FALSE(history().empty());
  EXPECT_EQ(history().front().kind, "info");
  EXPECT_EQ(history().front().text, "Paired with laptop (linux, 10.1.2.3)");
  EXPECT_EQ(rec_.count<events::PeersChanged>(), 1);
  EXPECT_EQ(peers_snapshot(*engine_).at(0).online, true);
}

// Each step: move the clock, receive a new hello from the same device and
// address, and see what it did.
TEST_F(Discovery, ReplyAndReportFollowTheAges) {
  struct Step {
    std::chrono::milliseconds advance;
    bool replied, saved, peers_changed;
  };
  const Step steps[] = {
      {0ms, true, true, true},        // first contact
      {5s, false, false, false},      // 5 s later: nothing
      {9999ms, false, false, false},  // 9.999 s after the previous: still no answer
      {10s, true, false, false},      // 10 s after the previous: answered, nothing changed
      {29999ms, true, false, false},  // just under 30 s of silence: not stale
      {30s, true, false, true},       // 30 s of silence: heard again
      {35s, true, false, true},
  };
  int i = 0;
  for (const Step& s : steps) {
    clock_.advance(s.advance);
    auto out = receive(peer_hello(), "10.1.2.3");
    EXPECT_EQ(out.replied, s.replied) << "step " << i;
    EXPECT_EQ(out.saved, s.saved) << "step " << i;
    EXPECT_EQ(out.peers_changed, s.peers_changed) << "step " << i;
    ++i;
  }
}

TEST_F(Discovery, ChangedFieldsAreSavedAndReported) {
  ASSERT_TRUE(receive(peer_hello(kHelloKindHello, "laptop", 47821), "10.1.2.3").paired);
  struct Case {
    std::string name;
    std::uint16_t port;
    std::string sender;
  };
  const Case cases[] = {{"laptop", 47821, "10.1.2.9"}, {"renamed", 47821, "10.1.2.9"}, {"renamed", 48000, "10.1.2.9"}};
  for (const Case& c : cases) {
    clock_.advance(1s);
    auto out = receive(peer_hello(kHelloKindHello, c.name, c.port), c.sender);
    EXPECT_TRUE(out.saved) << c.name << " " << c.port;
    EXPECT_TRUE(out.peers_changed);
    EXPECT_FALSE(out.paired);
    EXPECT_EQ(peer(), (Peer{kPeerId, c.name, "linux", c.sender, c.port}));
  }
  EXPECT_EQ(load_settings(dir_.path()).settings.peers.at(0).port, 48000);
  EXPECT_EQ(settings_snapshot(*engine_).peers.size(), 1u);
}

TEST_F(Discovery, TailscaleAddressWaitsForTheLanAddressToGoQuiet) {
  ASSERT_TRUE(receive(peer_hello(), "192.168.1.20").paired);
  // `copy`: the step receives the previous step's hello again, as a device
  // reachable both ways sends one hello to each of our addresses, Tailscale
  // first (the lower address).
  enum Hello { kNew, kCopy };
  struct Step {
    std::chrono::milliseconds advance;
    Hello hello;
    std::string sender;
    std::string stored_ip;
  };
  const Step steps[] = {
      {10s, kNew, "100.64.0.7", "192.168.1.20"},      // LAN heard 10 s ago: kept
      {9999ms, kNew, "100.127.3.4", "192.168.1.20"},  // 19.999 s: kept
      {1ms, kNew, "100.64.0.7", "100.64.0.7"},        // 20 s after the last LAN hello
      {1s, kNew, "192.168.1.20", "192.168.1.20"},     // LAN again: always taken
      {1s, kNew, "100.63.255.1", "100.63.255.1"},     // outside 100.64.0.0/10: a LAN address
      {1s, kNew, "100.128.0.1", "100.128.0.1"},
      {1s, kNew, "100.100.0.1", "100.128.0.1"},  // the last LAN hello (100.128.0.1) is 1 s old
      {8s, kNew, "192.168.1.20", "192.168.1.20"},
      // Every 8 s the Tailscale copy first, then the LAN copy of the same
      // hello: the LAN copies keep the device on the LAN for good.
      {8s, kNew, "100.101.102.103", "192.168.1.20"},
      {0ms, kCopy, "192.168.1.20", "192.168.1.20"},
      {8s, kNew, "100.101.102.103", "192.168.1.20"},
      {0ms, kCopy, "192.168.1.20", "192.168.1.20"},
      {8s, kNew, "100.101.102.103", "192.168.1.20"},
      {0ms, kCopy, "192.168.1.20", "192.168.1.20"},
      {8s, kNew, "100.101.102.103", "192.168.1.20"},
      {0ms, kCopy, "192.168.1.20", "192.168.1.20"},
      // Silent on the LAN for 21 s: the Tailscale copy moves it; the LAN copy
      // of that same hello brings it back.
      {21s, kNew, "100.101.102.103", "100.101.102.103"},
      {0ms, kCopy, "192.168.1.20", "192.168.1.20"},
      // A copy from the Tailscale address never moves it there.
      {21s, kCopy, "100.101.102.103", "192.168.1.20"},
  };
  int i = 0;
  std::string last;
  for (const Step& s : steps) {
    clock_.advance(s.advance);
    if (s.hello == kNew) last = peer_hello();
    EXPECT_EQ(receive(last, s.sender).verdict, LanHelloVerdict::Accepted) << "step " << i;
    EXPECT_EQ(peer()->ip, s.stored_ip) << "step " << i;
    ++i;
  }
  // The pairing entry names the address the hello came from.
  EXPECT_EQ(history().back().text, "Paired with laptop (linux, 192.168.1.20)");
}

TEST_F(Discovery, FirstHelloFromTailscaleAddressPairsWithIt) {
  const std::string hello = peer_hello();
  auto out = receive(hello, "100.101.102.103");
  EXPECT_TRUE(out.paired);
  EXPECT_EQ(peer()->ip, "100.101.102.103");
  // Its LAN copy, arriving second, moves the device to the LAN and saves.
  out = receive(hello, "192.168.1.20");
  EXPECT_TRUE(out.saved);
  EXPECT_TRUE(out.peers_changed);
  EXPECT_EQ(peer()->ip, "192.168.1.20");
  EXPECT_EQ(load_settings(dir_.path()).settings.peers.at(0).ip, "192.168.1.20");
  // A copy of it from yet another LAN address moves nothing.
  EXPECT_FALSE(receive(hello, "192.168.1.99").saved);
  EXPECT_EQ(peer()->ip, "192.168.1.20");
}

TEST_F(Discovery, AReplyIsNeverAnswered) {
  auto out = receive(peer_hello(kHelloKindReply), "10.1.2.3");
  EXPECT_TRUE(out.paired);
  EXPECT_FALSE(out.replied);
  clock_.advance(40s);
  out = receive(peer_hello(kHelloKindReply), "10.1.2.3");
  EXPECT_FALSE(out.replied);
  EXPECT_TRUE(out.peers_changed);
}

TEST_F(Discovery, OtherKeyIsNotedOncePerDeviceAndAtMost32Times) {
  const Keys other = derive_keys(kOtherKey);
  auto stranger = [&](int i) {
    char id[40];
    std::snprintf(id, sizeof id, "aaaaaaaa-0000-4000-8000-%012d", i);
    return wire(hello_new(other, kHelloKindHello, id, "desk " + std::to_string(i), 47821, now_ms()));
  };
  auto first = receive(stranger(0), "10.1.2.40");
  EXPECT_EQ(first.verdict, LanHelloVerdict::KeyMismatch);
  EXPECT_TRUE(first.noted_mismatch);
  EXPECT_FALSE(receive(stranger(0), "10.1.2.40").noted_mismatch);
  EXPECT_EQ(history().front().text, "Found \"desk 0\" at 10.1.2.40, but it uses a different sync key.");
  EXPECT_EQ(history().front().kind, "info");
  for (int i = 1; i <= 32; ++i) (void)receive(stranger(i), "10.1.2.41");
  EXPECT_EQ(history().size(), 32u);
  EXPECT_TRUE(settings_snapshot(*engine_).peers.empty());
  EXPECT_EQ(rec_.count<events::PeersChanged>(), 0);

  // Setting the key again starts the notices afresh.
  ASSERT_TRUE(set_key_blocking(*engine_, kKey));
  EXPECT_TRUE(receive(stranger(0), "10.1.2.40").noted_mismatch);
}

TEST_F(Discovery, HelloWithoutGroupAndSigIsAKeyMismatch) {
  std::string bare = R"({"app":"brisvane","v":1,"kind":"hello","id":"x1","name":"bare","platform":"linux","port":1,"ts":)" +
                     std::to_string(now_ms()) + "}";
  auto out = receive(bare, "10.1.2.50");
  EXPECT_EQ(out.verdict, LanHelloVerdict::KeyMismatch);
  EXPECT_TRUE(out.noted_mismatch);
}

TEST_F(Discovery, WithoutAKeyNothingIsLookedAt) {
  TempDir dir;
  auto keyless = engine_new(dir.path(), {}, clock_.fn());
  auto out = handle_discovery_datagram(*keyless, as_bytes(peer_hello()), from("10.1.2.3"));
  EXPECT_EQ(out.verdict, LanHelloVerdict::Ignored);
  auto mismatch = wire(hello_new(derive_keys(kOtherKey), kHelloKindHello, "x", "y", 1, now_ms()));
  EXPECT_FALSE(handle_discovery_datagram(*keyless, as_bytes(mismatch), from("10.1.2.3")).noted_mismatch);
  EXPECT_TRUE(settings_snapshot(*keyless).peers.empty());
  EXPECT_TRUE(history_snapshot(*keyless).empty());
}

TEST_F(Discovery, StaleAndBadlySignedHellosChangeNothing) {
  const std::uint64_t now = now_ms();
  Hello old = hello_new(keys(), kHelloKindHello, kPeerId, "laptop", 47821, now - 20 * 60 * 1000);
  Hello future = hello_new(keys(), kHelloKindHello, kPeerId, "laptop", 47821, now + 20 * 60 * 1000);
  Hello forged = hello_new(keys(), kHelloKindHello, kPeerId, "laptop", 47821, now);
  forged.name = "evil";
  const std::pair<Hello, LanHelloVerdict> cases[] = {{old, LanHelloVerdict::ClockOff},
                                                     {future, LanHelloVerdict::ClockOff},
                                                     {forged, LanHelloVerdict::Ignored}};
  for (const auto& [h, want] : cases) {
    auto out = receive(wire(h), "10.1.2.3");
    EXPECT_EQ(out.verdict, want) << h.ts << " " << h.name;
  }
  EXPECT_TRUE(settings_snapshot(*engine_).peers.empty());
  EXPECT_EQ(rec_.count<events::PeersChanged>(), 0);
}

// A device signing with our key whose clock is more than 15 minutes off is
// never paired, but the user is told once per device why it does not show.
TEST_F(Discovery, DeviceWithAClockFarOffIsNotedOncePerDevice) {
  const std::uint64_t now = now_ms();
  const std::uint64_t minute = 60'000;
  auto device = [&](int i, std::int64_t offset_minutes, const Keys& k) {
    char id[40];
    std::snprintf(id, sizeof id, "cccccccc-0000-4000-8000-%012d", i);
    return wire(
        hello_new(k, kHelloKindHello, id, "desk " + std::to_string(i), 47821,
                  static_cast<std::uint64_t>(static_cast<std::int64_t>(now) +
                                             offset_minutes * static_cast<std::int64_t>(minute))));
  };
  using V = LanHelloVerdict;
  struct Case {
    int device;
    std::int64_t offset_minutes;
    V verdict;
    bool noted;
    const char* why;
  };
  const Case cases[] = {
      {1, -16, V::ClockOff, true, "16 minutes behind"},
      {1, -16, V::ClockOff, false, "the same device again"},
      {1, +30, V::ClockOff, false, "the same device, now ahead"},
      {2, +16, V::ClockOff, true, "16 minutes ahead"},
      {3, -14, V::Accepted, false, "within the window: paired instead"},
      {4, +14, V::Accepted, false, "within the window, ahead"},
  };
  for (const Case& c : cases) {
    auto out = receive(device(c.device, c.offset_minutes, keys()), "10.1.2.60");
    EXPECT_EQ(out.verdict, c.verdict) << c.why;
    EXPECT_EQ(out.noted_clock_off, c.noted) << c.why;
  }
  std::vector<std::string> clock_notes;
  for (const Entry& e : history())
    if (e.text.find("clock") != std::string::npos) {
      EXPECT_EQ(e.kind, "info");
      clock_notes.push_back(e.text);
    }
  EXPECT_EQ(clock_notes,
            (std::vector<std::string>{
                "Found desk 2 at 10.1.2.60, but its clock is off by more than 15 minutes.",
                "Found desk 1 at 10.1.2.60, but its clock is off by more than 15 minutes.",
            }));
  ASSERT_EQ(settings_snapshot(*engine_).peers.size(), 2u);  // devices 3 and 4 only

  // Only a hello signed with our key tells us about its clock: a forged one,
  // or one of another key, gets no clock notice.
  Hello forged = hello_new(keys(), kHelloKindHello, "dddddddd-0000-4000-8000-000000000001",
                           "forged", 1, now - 20 * minute);
  forged.name = "renamed";
  EXPECT_EQ(receive(wire(forged), "10.1.2.61").verdict, LanHelloVerdict::Ignored);
  const Keys other = derive_keys(kOtherKey);
  auto mismatch = receive(device(9, -20, other), "10.1.2.62");
  EXPECT_EQ(mismatch.verdict, LanHelloVerdict::KeyMismatch);
  EXPECT_FALSE(mismatch.noted_clock_off);

  // At most 32 devices are noted; setting the key starts afresh.
  for (int i = 10; i < 50; ++i) (void)receive(device(i, -20, keys()), "10.1.2.63");
  int noted = 0;
  for (const Entry& e : history()) noted += e.text.find("its clock is off") != std::string::npos;
  EXPECT_EQ(noted, 32);
  ASSERT_TRUE(set_key_blocking(*engine_, kKey));
  EXPECT_TRUE(receive(device(1, -16, keys()), "10.1.2.60").noted_clock_off);
}

// Names and platforms from hellos are cleaned before they are shown or kept,
// whatever the verdict: no forged history lines, no escape sequences, no
// text turned around by bidirectional overrides.
TEST_F(Discovery, HelloNamesAreCleanedBeforeUse) {
  struct Case {
    const char* what;
    std::string bad;   // put into the middle of the name and of the platform
    std::string kept;  // what is left of it
  };
  const Case cases[] = {
      {"newline", "\nFound \"x\" at 1.2.3.4\n", "Found \"x\" at 1.2.3.4"},
      {"escape", "\x1b[2J", "[2J"},
      {"delete", "\x7f", ""},
      {"next line U+0085", "\xC2\x85", ""},
      {"right-to-left override U+202E", "\xE2\x80\xAE", ""},
      {"carriage return and bell", "\r\x07", ""},
  };
  const Keys other = derive_keys(kOtherKey);
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "Lap" + c.bad + "top";
    const std::string platform = "li" + c.bad + "nux";
    const std::string clean_name = "Lap" + c.kept + "top";
    const std::string clean_platform = "li" + c.kept + "nux";
    auto signed_by = [&](const Keys& k, std::uint64_t ts) {
      char id[40];
      std::snprintf(id, sizeof id, "eeeeeeee-0000-4000-8000-%012d", n);
      Hello h = hello_new(k, kHelloKindHello, id, name, 47821, ts);
      h.platform = platform;
      h.sig = sign_text(k, hello_sign_text(h));
      return h;
    };
    ++n;
    const std::string sender = "10.1.3." + std::to_string(n);

    // Another key: the notice names the device.
    ASSERT_TRUE(receive(wire(signed_by(other, now_ms())), sender).noted_mismatch) << c.what;
    EXPECT_EQ(history().front().text,
              "Found \"" + clean_name + "\" at " + sender + ", but it uses a different sync key.")
        << c.what;

    // Our key, clock far off: the clock notice names it.
    ASSERT_TRUE(receive(wire(signed_by(keys(), now_ms() - 20 * 60'000)), sender).noted_clock_off)
        << c.what;
    EXPECT_EQ(history().front().text, "Found " + clean_name + " at " + sender +
                                          ", but its clock is off by more than 15 minutes.")
        << c.what;

    // Our key, accepted: pairing entry, stored name and platform.
    const Hello good = signed_by(keys(), now_ms());
    ASSERT_TRUE(receive(wire(good), sender).paired) << c.what;
    EXPECT_EQ(peer(good.id), (Peer{good.id, clean_name, clean_platform, sender, 47821})) << c.what;
    EXPECT_EQ(load_settings(dir_.path()).settings.peers.back(), *peer(good.id)) << c.what;
    EXPECT_EQ(history().front().text,
              "Paired with " + clean_name + " (" + clean_platform + ", " + sender + ")")
        << c.what;
  }
  // Nothing that passed through holds a control or override character.
  auto clean = [](const std::string& text) {
    for (unsigned char ch : text)
      if (ch < 0x20 || ch == 0x7F) return false;
    return text.find("\xC2\x85") == std::string::npos &&
           text.find("\xE2\x80\xAE") == std::string::npos;
  };
  EXPECT_EQ(history().size(), 3 * std::size(cases));
  for (const Entry& e : history()) EXPECT_TRUE(clean(e.text)) << e.text;
  for (const Peer& p : settings_snapshot(*engine_).peers) {
    EXPECT_TRUE(clean(p.name)) << p.name;
    EXPECT_TRUE(clean(p.platform)) << p.platform;
  }
}

// A hello verified with the keys of before a key change is not recorded
// under the new key: not paired, not marked online.
TEST_F(Discovery, HelloVerifiedWithReplacedKeysIsDropped) {
  DiscoveryHooks hooks;
  hooks.after_verify = [&] { ASSERT_TRUE(set_key_blocking(*engine_, kOtherKey)); };
  auto out = handle_discovery_datagram(*engine_, as_bytes(peer_hello()), from("10.1.2.3"), hooks);
  EXPECT_EQ(out.verdict, LanHelloVerdict::Accepted);
  EXPECT_TRUE(out.keys_replaced);
  EXPECT_FALSE(out.paired);
  EXPECT_FALSE(out.replied);
  EXPECT_FALSE(peer().has_value());
  EXPECT_TRUE(engine_->lan_seen.lock()->empty());
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(load_settings(dir_.path()).settings.peers.empty());

  // Without a change in between the same kind of hello is taken.
  hooks.after_verify = [] {};
  const Keys other = derive_keys(kOtherKey);
  auto hello = wire(hello_new(other, kHelloKindHello, kPeerId, "laptop", 47821, now_ms()));
  out = handle_discovery_datagram(*engine_, as_bytes(hello), from("10.1.2.3"), hooks);
  EXPECT_FALSE(out.keys_replaced);
  EXPECT_TRUE(out.paired);
}

// A hello no newer than one already taken (a copy, or a replay from another
// address within the window) keeps the device online but moves nothing.
TEST_F(Discovery, OlderHelloIsOnlyASignOfLife) {
  const std::uint64_t base = now_ms();
  ASSERT_TRUE(receive(wire(hello_new(keys(), kHelloKindHello, kPeerId, "laptop", 47821, base)), "10.1.2.3").paired);

  clock_.advance(40s);  // offline by now
  EXPECT_FALSE(peers_snapshot(*engine_).at(0).online);
  for (std::uint64_t ts : {base, base - 60'000}) {
    auto replay = wire(hello_new(keys(), kHelloKindHello, kPeerId, "renamed", 50000, ts));
    auto out = receive(replay, "10.1.2.66");
    EXPECT_EQ(out.verdict, LanHelloVerdict::Accepted);
    EXPECT_FALSE(out.saved);
    EXPECT_FALSE(out.replied);
    EXPECT_EQ(peer(), (Peer{kPeerId, "laptop", "linux", "10.1.2.3", 47821}));
  }
  EXPECT_TRUE(peers_snapshot(*engine_).at(0).online);

  // A newer one from the new address moves the device.
  auto newer = wire(hello_new(keys(), kHelloKindHello, kPeerId, "laptop", 47821, base + 1));
  EXPECT_TRUE(receive(newer, "10.1.2.66").saved);
  EXPECT_EQ(peer()->ip, "10.1.2.66");
}

TEST_F(Discovery, ForgottenDeviceIsPairedAgainByItsNextHello) {
  ASSERT_TRUE(receive(peer_hello(), "10.1.2.3").paired);
  forget_device(*engine_, kPeerId);
  EXPECT_FALSE(peer().has_value());
  clock_.advance(1s);
  EXPECT_TRUE(receive(peer_hello(), "10.1.2.3").paired);
}

TEST_F(Discovery, BuiltHelloCarriesTheStoredPortAndVerifies) {
  *engine_->tcp_port.lock() = 50123;
  auto s = settings_snapshot(*engine_);
  std::string bytes = build_hello(*engine_, keys(), kHelloKindReply);
  auto h = deserialize_hello(as_bytes(bytes));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->kind, "reply");
  EXPECT_EQ(h->id, s.device_id);
  EXPECT_EQ(h->name, s.device_name);
  EXPECT_EQ(h->platform, "linux");
  EXPECT_EQ(h->port, 50123);
  EXPECT_TRUE(hello_is_fresh(h->ts, now_ms()));
  EXPECT_TRUE(verify_hello_sig(keys(), hello_sign_text(*h), h->sig));
  EXPECT_TRUE(bytes.starts_with(R"({"app":"brisvane","v":1,"kind":"reply","id":")")) << bytes;
}

TEST_F(Discovery, AnnouncementGoesToBroadcastsPeersAndExtrasOnce) {
  ASSERT_TRUE(update_settings(*engine_, [](Settings& s) {
    s.peers = {Peer{"a", "a", "linux", "10.9.0.2", 1}, Peer{"b", "b", "linux", "10.9.0.2", 1},
               Peer{"c", "c", "linux", "", 0}, Peer{"d", "d", "linux", "not an address", 1},
               Peer{"e", "e", "linux", "255.255.255.255", 1}};
  }));
  const std::array<Ipv4, 2> extra{*parse_ipv4("100.64.0.9"), *parse_ipv4("10.9.0.2")};
  auto to = announce_destinations(*engine_, extra);
  // Inside scripts/in-netns only loopback exists, which adds no broadcast;
  // elsewhere the machine's own networks add theirs.
  for (Ipv4 want : {kLimitedBroadcast, *parse_ipv4("10.9.0.2"), *parse_ipv4("100.64.0.9")})
    EXPECT_EQ(std::count(to.begin(), to.end(), want), 1) << format_ipv4(want);
  EXPECT_TRUE(std::is_sorted(to.begin(), to.end()));
  EXPECT_EQ(std::adjacent_find(to.begin(), to.end()), to.end());
  if (testbed::in_isolated_netns()) {
    EXPECT_EQ(to.size(), 3u);
  }
}

// --- With sockets on loopback (scripts/in-netns only) -----------------------

// A UDP socket bound to `addr`:`port` (any 127.x.y.z works on loopback).
UniqueFd bound_udp(std::string_view addr, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage sa = make_sockaddr(*parse_ipv4(addr), port);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sockaddr_in)) != 0) return UniqueFd();
  return fd;
}

std::optional<std::pair<std::string, sockaddr_storage>> receive_one(int fd, std::chrono::milliseconds timeout) {
  auto ready = wait_readable(fd, timeout);
  if (!ready || !*ready) return std::nullopt;
  std::array<std::uint8_t, 8192> buf{};
  auto d = receive_datagram(fd, buf);
  if (!d) return std::nullopt;
  return std::pair{std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d->size)), d->from};
}

class DiscoverySockets : public Discovery {
 protected:
  void SetUp() override {
    if (!testbed::in_isolated_netns()) GTEST_SKIP() << "needs scripts/in-netns (BRISVANE_IN_NETNS=1)";
    Discovery::SetUp();
    UniqueFd engine_socket = bound_udp("127.0.0.1", 0);
    ASSERT_TRUE(engine_socket);
    engine_port_ = *local_port(engine_socket.get());
    *engine_->udp_socket.lock() = std::move(engine_socket);
  }
  std::uint16_t engine_port_ = 0;
};

TEST_F(DiscoverySockets, ReplyGoesToTheSenderAtTheDiscoveryPort) {
  // The peer listens on its own loopback address at 47820; the hello came
  // from another port of that address.
  UniqueFd peer_rx = bound_udp("127.77.1.2", kDiscoveryPort);
  ASSERT_TRUE(peer_rx);
  ASSERT_TRUE(handle_discovery_datagram(*engine_, as_bytes(peer_hello()), from("127.77.1.2", 41000)).replied);
  auto got = receive_one(peer_rx.get(), 2000ms);
  ASSERT_TRUE(got.has_value());
  auto h = deserialize_hello(as_bytes(got->first));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->kind, "reply");
  EXPECT_EQ(h->id, settings_snapshot(*engine_).device_id);
  EXPECT_EQ(ipv4_of(got->second), parse_ipv4("127.0.0.1"));

  // Within 10 s nothing more is sent.
  clock_.advance(9s);
  EXPECT_FALSE(handle_discovery_datagram(*engine_, as_bytes(peer_hello()), from("127.77.1.2", 41000)).replied);
  EXPECT_FALSE(receive_one(peer_rx.get(), 200ms).has_value());
}

TEST_F(DiscoverySockets, AnnounceReachesAPairedDeviceOnce) {
  UniqueFd peer_rx = bound_udp("127.77.2.2", kDiscoveryPort);
  ASSERT_TRUE(peer_rx);
  ASSERT_TRUE(update_settings(*engine_, [](Settings& s) { s.peers = {Peer{"p", "p", "linux", "127.77.2.2", 1}}; }));
  const std::array<Ipv4, 1> extra{*parse_ipv4("127.77.2.2")};
  announce_hello_to(*engine_, extra);
  auto got = receive_one(peer_rx.get(), 2000ms);
  ASSERT_TRUE(got.has_value());
  auto h = deserialize_hello(as_bytes(got->first));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->kind, "hello");
  EXPECT_EQ(h->port, kDefaultTcpPort);  // before the engine start stored another
  EXPECT_FALSE(receive_one(peer_rx.get(), 200ms).has_value()) << "sent twice";
}

TEST_F(DiscoverySockets, OversizedDatagramIsAnErrorAndTheNextOneIsHandled) {
  UniqueFd tx = bound_udp("127.77.3.2", 0);
  ASSERT_TRUE(tx);
  std::string big(kDiscoveryBufferSize + 1, 'x');
  ASSERT_TRUE(send_datagram(tx.get(), as_bytes(big), *parse_ipv4("127.0.0.1"), engine_port_));
  std::string good = peer_hello();
  ASSERT_TRUE(send_datagram(tx.get(), as_bytes(good), *parse_ipv4("127.0.0.1"), engine_port_));

  int fd = engine_->udp_socket.lock()->value().get();
  std::vector<std::uint8_t> buf(kDiscoveryBufferSize);
  auto first = discovery_receive_once(*engine_, fd, buf);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, IoKind::InvalidData);
  ASSERT_TRUE(discovery_receive_once(*engine_, fd, buf).has_value());
  EXPECT_EQ(peer()->ip, "127.77.3.2");
}

TEST_F(DiscoverySockets, ProbeOfASilentAddressGivesUp) {
  ProbeOptions quick{3, 20ms};
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(add_address_probe(*engine_, *parse_ipv4("127.77.4.2"), quick));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

TEST_F(DiscoverySockets, ProbeSucceedsOnceTheDeviceIsOnlineAtThatAddress) {
  ASSERT_TRUE(receive(peer_hello(), "127.77.5.2").paired);
  EXPECT_TRUE(add_address_probe(*engine_, *parse_ipv4("127.77.5.2"), ProbeOptions{1, 1ms}));
  clock_.advance(31s);  // offline: the address alone is not enough
  EXPECT_FALSE(add_address_probe(*engine_, *parse_ipv4("127.77.5.2"), ProbeOptions{2, 1ms}));
}

TEST(DiscoveryProbe, NoKeyOrNoSocketIsFalseAtOnce) {
  TempDir dir;
  auto engine = engine_new(dir.path(), {});
  EXPECT_FALSE(add_address_probe(*engine, *parse_ipv4("127.77.6.2")));  // no key
  ASSERT_TRUE(set_key_blocking(*engine, kKey));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(add_address_probe(*engine, *parse_ipv4("127.77.6.2")));  // no socket
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
}

}  // namespace
}  // namespace brisvane
