// The message loop of one session (rounds, keep-alive, credential and
// renewal checks, silence, close codes, the outgoing queue) and what it does
// with each message of the service and each frame of another device.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "engine/discovery.hpp"
#include "engine/state.hpp"
#include "fakes.hpp"
#include "lib/hex.hpp"
#include "paths.hpp"
#include "proto/hello.hpp"
#include "relay/messages.hpp"
#include "relay/relay_receive.hpp"
#include "relay/session.hpp"

namespace brisvane::relay_test {
namespace {

// The same id in lower and upper case. The tests expect ids arriving in upper case to be stored
// and reported in lower case.
constexpr std::string_view kPeer = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kPeerUpper = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// The fixture mostly runs serve_session on a FakeSocket it owns itself, bypassing
// env().open_socket. It also calls the handlers for single messages directly.
class Loop : public RelayFixture {
 protected:
  // Credentials come from the engine after the fixture set the key. renew_after is 3300000ms (55
  // minutes), longer than any session here, so renewal only happens when a test lowers it.
  void SetUp() override {
    RelayFixture::SetUp();
    auto cred = relay_credentials(*engine_);
    ASSERT_TRUE(cred.has_value());
    inputs_.credentials = *cred;
    inputs_.base_url = "http://127.0.0.1:9";
    inputs_.answer = SessionAnswer{"tok", 0, 4096, 1048576};
    inputs_.renew_after = 3300000ms;
  }

  // It reads through the credentials' keys pointer, so it follows any reassignment of
  // inputs_.credentials.
  const Keys& keys() { return *inputs_.credentials.keys; }

  // Serves a session over a fake socket with `script`; the socket stays
  // readable afterwards.
  SessionEnd serve(std::deque<Scripted> script) {
    // Each call replaces socket_, so inspections after serve see only the latest session. started_
    // is set just before serving, so since_start() measures that session alone.
    socket_ = std::make_unique<FakeSocket>(time_, std::move(script));
    if (on_socket) on_socket(*socket_);
    started_ = time_.mono.now();
    return serve_session(*engine_, client_, env(), inputs_, *socket_);
  }
  milliseconds since_start() {
    return std::chrono::duration_cast<milliseconds>(time_.mono.now() - started_);
  }

  std::set<std::string> present() {
    // Copied into a std::set under the lock, so comparisons ignore order and take no lock
    // afterwards.
    auto p = engine_->relay_present.lock();
    return {p->begin(), p->end()};
  }

  // A frame from the peer (or `sender`) carrying `plain`, sealed with `k`.
  Bytes frame_from(std::string_view plain, std::string_view sender = kPeer, const Keys* k = nullptr) {
    // The plaintext is sealed with the session keys, or with k when given, and wrapped with the
    // sender's id bytes as the frame header.
    return relay_frame(parse_uuid_bytes(sender).value(), relay_seal(k ? *k : keys(), as_bytes(plain)));
  }
  std::string hello_text(std::string_view kind = kHelloKindHello, std::string_view id = kPeer,
                         std::string_view name = "laptop", std::uint64_t ts = 0, const Keys* k = nullptr) {
    // A ts of 0 means the current fake wall time, and the port is always 0, as for hellos sent
    // over the relay.
    Hello h = hello_new(k ? *k : keys(), kind, id, name, 0, ts ? ts : time_.wall);
    std::string out;
    EXPECT_TRUE(serialize_hello(h, out));
    return out;
  }
  // The plaintexts this device queued or wrote, opened.
  std::vector<std::pair<DeviceIdBytes, std::string>> opened(const std::vector<Bytes>& frames) {
    // Each frame is split, unsealed with the session keys and has its trailing zero bytes dropped.
    // For example, "abc" followed by padding zeros gives "abc".
    std::vector<std::pair<DeviceIdBytes, std::string>> out;
    for (const Bytes& f : frames) {
      auto parts = split_relay_frame(f).value();
      Bytes plain = relay_unseal(keys(), parts.sealed);
      std::size_t end = plain.size();
      while (end > 0 && plain[end - 1] == 0) --end;
      out.emplace_back(parts.device, std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    return out;
  }
  std::vector<Bytes> queued() {
    // take_all drains the queue, so each call sees only frames queued since the previous call.
    // Without a link, it returns nothing.
    auto link = client_.link();
    return link ? link->queue->take_all() : std::vector<Bytes>{};
  }
  void connect_link() {
    // A link with a fresh queue lets the handlers queue replies and hellos without any socket.
    client_.set_link(RelayLink{std::make_shared<OutQueue>(), "http://127.0.0.1:9", "tok", 4096, 1048576});
  }

  SessionInputs inputs_;
  std::unique_ptr<FakeSocket> socket_;
  MonoTime started_;
};

// --- Rounds and end reasons ---------------------------------------------------

TEST_F(Loop, SilenceOfTwoHundredSecondsIsToleratedAndAMomentMoreIsNot) {
  // An empty script means the socket only lets time pass. The session must end Lost just after
  // 200s of silence; the 250ms margin allows for one wait step.
  EXPECT_EQ(serve({}).kind, SessionEnd::Kind::Lost);
  EXPECT_GT(since_start(), 200000ms);
  EXPECT_LE(since_start(), 200250ms);

  // A ping or pong is activity enough, and so is any message.
  std::deque<Scripted> script{{199000ms, control_message()}, {398000ms, text_message("junk")}};
  // The control message at 199s and the text at 398s each restart the silence count, so the end
  // comes just after 398s + 200s = 598s.
  EXPECT_EQ(serve(script).kind, SessionEnd::Kind::Lost);
  EXPECT_GT(since_start(), 598000ms);
  EXPECT_LE(since_start(), 598250ms);
}

TEST_F(Loop, KeepAliveEveryNinetySecondsEvenWhileMessagesArrive) {
  std::deque<Scripted> script;
  // Messages every 10s keep the session alive until the failure at 465s. Pings are still due at
  // 90, 180, 270, 360 and 450s, which makes five, because arriving messages do not postpone them.
  for (int s = 10; s <= 460; s += 10) script.push_back({milliseconds(s * 1000), text_message(R"({"t":"nothing"})")});
  script.push_back({465000ms, failed_message()});
  EXPECT_EQ(serve(script).kind, SessionEnd::Kind::Lost);
  ASSERT_EQ(socket_->texts.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(socket_->texts[i], "ping");
    const auto at = std::chrono::duration_cast<milliseconds>(socket_->text_times[i]);
    // The i-th ping is expected between (i+1)×90s and 250ms later.
    EXPECT_GE(at, milliseconds(90000 * (i + 1))) << i;
    EXPECT_LE(at, milliseconds(90000 * (i + 1) + 250)) << i;
  }
}

// Only 4000 and 4001 have their own outcomes. Any other code, no code or a failure ends the
// session Lost.
TEST_F(Loop, CloseCodesGiveTheirEndReasons) {
  struct Case {
    Incoming message;
    SessionEnd::Kind kind;
  } cases[] = {
      {closed_message(4000), SessionEnd::Kind::ClosedWithText},
      {closed_message(4001), SessionEnd::Kind::ReconnectNow},
      {closed_message(std::nullopt), SessionEnd::Kind::Lost},
      {closed_message(1000), SessionEnd::Kind::Lost},
      {closed_message(4002), SessionEnd::Kind::Lost},
      {failed_message(), SessionEnd::Kind::Lost},
  };
  for (const Case& c : cases) {
    auto end = serve({{1000ms, c.message}});
    EXPECT_EQ(end.kind, c.kind) << c.message.close_code.value_or(0);
    if (c.kind == SessionEnd::Kind::ClosedWithText) {
      EXPECT_EQ(end.text, "Brisvane Remote: another copy of this device connected.");
    }
    // The session does not close a socket whose end it learned from the socket itself.
    EXPECT_EQ(socket_->closes, 0);
  }
}

TEST_F(Loop, AKeyChangeOrRemoteOffEndsTheSessionWithinASecond) {
  for (int variant = 0; variant < 2; ++variant) {
    // Each variant begins from the same state: the first key, use_remote reset and fresh
    // credentials.
    ASSERT_TRUE(set_key_blocking(*engine_, kLongKey));
    ASSERT_TRUE(update_settings(*engine_, [](Settings& s) { s.use_remote.reset(); }));
    inputs_.credentials = relay_credentials(*engine_).value();
    bool changed = false;
    on_socket = [&](FakeSocket& s) {
      s.on_idle = [&, variant] {
        // The change is made once, at the first idle wait at or after 10.3s. The session must
        // notice it within a second, close the socket once and ask to reconnect now.
        if (changed || time_.mono.now() - started_ < 10300ms) return;
        changed = true;
        if (variant == 0) {
          ASSERT_TRUE(set_key_blocking(*engine_, kOtherLongKey));
        } else {
          ASSERT_TRUE(update_settings(*engine_, [](Settings& st) { st.use_remote = false; }));
        }
      };
    };
    EXPECT_EQ(serve({}).kind, SessionEnd::Kind::ReconnectNow) << variant;
    EXPECT_EQ(socket_->closes, 1);
    EXPECT_GE(since_start(), 10300ms);
    EXPECT_LE(since_start(), 11300ms);
  }
}

TEST_F(Loop, RenewalDeadlineIsSeenWithinASecond) {
  // The control messages at 100s and 200s keep silence from ending the session first. The end
  // therefore comes from the 300s renewal deadline, within a second.
  inputs_.renew_after = 300000ms;
  std::deque<Scripted> script{{100000ms, control_message()}, {200000ms, control_message()}};
  EXPECT_EQ(serve(script).kind, SessionEnd::Kind::ReconnectNow);
  EXPECT_EQ(socket_->closes, 1);
  EXPECT_GE(since_start(), 300000ms);
  EXPECT_LE(since_start(), 301000ms);
}

TEST_F(Loop, QueuedFramesAreWrittenInOrderAndAFailedWriteIsLost) {
  on_socket = [&](FakeSocket& s) {
    s.on_idle = [&] {
      // The guard stops more frames being queued once the first writes have appeared on the
      // socket.
      if (s.binaries.empty() && client_.connected()) {
        ASSERT_TRUE(client_.send_binary(kWholeGroup, Bytes(16, 1)));
        ASSERT_TRUE(client_.send_binary(parse_uuid_bytes(kPeer).value(), Bytes(16, 2)));
      }
    };
  };
  EXPECT_EQ(serve({{2000ms, failed_message()}}).kind, SessionEnd::Kind::Lost);
  ASSERT_EQ(socket_->binaries.size(), 2u);
  // Frames go out in queue order, each wrapped by relay_frame with its recipient: the whole group
  // first, then the peer.
  EXPECT_EQ(socket_->binaries[0], relay_frame(kWholeGroup, Bytes(16, 1)));
  EXPECT_EQ(socket_->binaries[1], relay_frame(parse_uuid_bytes(kPeer).value(), Bytes(16, 2)));

  on_socket = [&](FakeSocket& s) {
    // Every write now fails. The failure of a queued frame must end the session within a second,
    // not after a silence timeout.
    s.fail_sends = true;
    s.on_idle = [&] { (void)client_.send_binary(kWholeGroup, Bytes(16, 1)); };
  };
  EXPECT_EQ(serve({}).kind, SessionEnd::Kind::Lost);
  EXPECT_LE(since_start(), 1000ms);
}

TEST_F(Loop, RunSessionAlwaysTearsDown) {
  // The peer is marked present beforehand, so the teardown's clearing of the set can be seen.
  engine_->relay_present.lock()->insert(std::string(kPeer));
  // run_session opens its socket through env(), consuming this script: a join at 1s, then close
  // 4001.
  scripts.push_back({{1000ms, text_message(R"({"t":"join","id":")" + std::string(kPeer) + "\"}")},
                     {2000ms, closed_message(4001)}});
  std::shared_ptr<OutQueue> queue;
  on_socket = [&](FakeSocket& s) {
    s.on_idle = [&] {
      // The link's queue is captured while the session runs, so its state after teardown can be
      // checked.
      if (auto l = client_.link()) queue = l->queue;
    };
  };
  const int before = rec_.count<events::PeersChanged>();
  auto end = run_session(*engine_, client_, env(), inputs_);
  EXPECT_EQ(end.kind, SessionEnd::Kind::ReconnectNow);
  EXPECT_FALSE(client_.connected());
  EXPECT_TRUE(present().empty());
  ASSERT_NE(queue, nullptr);
  EXPECT_FALSE(queue->push(Bytes(32)));  // later sends on an old link fail
  EXPECT_FALSE(client_.send_binary(kWholeGroup, Bytes(16)));
  EXPECT_GT(rec_.count<events::PeersChanged>(), before);

  // Also when the connection never opened.
  engine_->relay_present.lock()->insert(std::string(kPeer));
  const int again = rec_.count<events::PeersChanged>();
  // No scripts are left, so opening fails and the session ends Lost. Presence is still cleared,
  // with exactly one PeersChanged.
  EXPECT_EQ(run_session(*engine_, client_, env(), inputs_).kind, SessionEnd::Kind::Lost);
  EXPECT_TRUE(present().empty());
  EXPECT_EQ(rec_.count<events::PeersChanged>(), again + 1);
}

// --- Server messages ------------------------------------------------------------

TEST_F(Loop, PresenceMessagesKeepTheSetAndAnnounceThisDevice) {
  // A link is needed so the group hellos that presence news triggers can be queued and inspected.
  connect_link();
  const std::string other = "11111111-2222-4333-8444-555555555555";
  struct Step {
    std::string text;
    std::set<std::string> present;
    int peers_changed;  // events this message adds
    bool hello_to_group;
  } steps[] = {
      {R"({"t":"peers","peers":[")" + std::string(kPeerUpper) + R"(","not-an-id",5,")" + other + R"("]})",
       {std::string(kPeer), other}, 1, true},
      {R"({"t":"leave","id":")" + other + "\"}", {std::string(kPeer)}, 1, false},
      {R"({"t":"leave","id":"22222222-2222-4333-8444-555555555555"})", {std::string(kPeer)}, 1, false},
      {R"({"t":"leave","id":"nope"})", {std::string(kPeer)}, 0, false},
      {R"({"t":"join","id":")" + other + "\"}", {std::string(kPeer), other}, 1, true},
      {R"({"t":"join","id":7})", {std::string(kPeer), other}, 0, false},
      {R"({"t":"peers","peers":{}})", {}, 1, true},
      {R"({"t":"join"})", {}, 0, false},
      {"not json", {}, 0, false},
      {R"({"id":")" + other + "\"}", {}, 0, false},
      {R"({"t":"welcome","id":")" + other + "\"}", {}, 0, false},
  };
  for (const Step& s : steps) {
    // Each step is a second apart, so pacing never holds one step's news back into the next.
    time_.advance(1000ms);  // each its own news: nothing merged
    const int before = rec_.count<events::PeersChanged>();
    handle_relay_text(*engine_, client_, keys(), s.text);
    EXPECT_EQ(present(), s.present) << s.text;
    EXPECT_EQ(rec_.count<events::PeersChanged>() - before, s.peers_changed) << s.text;
    auto frames = opened(queued());
    ASSERT_EQ(frames.size(), s.hello_to_group ? 1u : 0u) << s.text;
    if (s.hello_to_group) {
      EXPECT_EQ(frames[0].first, kWholeGroup);
      auto h = deserialize_hello(as_bytes(frames[0].second)).value();
      EXPECT_EQ(h.kind, "hello");
      EXPECT_EQ(h.port, 0);
      EXPECT_EQ(h.id, settings_snapshot(*engine_).device_id);
      // The group hello carries port 0 and this device's id, and it is signed with the session
      // keys.
      EXPECT_TRUE(verify_hello_sig(keys(), hello_sign_text(h), h.sig));
    }
  }
}

TEST_F(Loop, APresenceFloodIsCappedAndItsNewsMerged) {
  connect_link();
  // Ids are formed by putting i in hex into the first group, which keeps every id well formed and
  // distinct.
  auto id = [](int i) {
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08x-2222-4333-8444-555555555555", i);
    return std::string(buf);
  };
  const int before = rec_.count<events::PeersChanged>();
  // All 10000 joins arrive at the same instant. The set stops at the cap and keeps the earliest
  // ids. Only the first join produces an event and a hello; the rest are held back.
  for (int i = 0; i < 10000; ++i) handle_relay_text(*engine_, client_, keys(), R"({"t":"join","id":")" + id(i) + "\"}");
  EXPECT_EQ(present().size(), kRelayPresentCap);
  EXPECT_TRUE(present().contains(id(0)));
  EXPECT_EQ(rec_.count<events::PeersChanged>() - before, 1);
  EXPECT_EQ(queued().size(), 1u);

  // What was held back goes out once its gap is over, once.
  time_.advance(kPeersChangedGap - 1ms);
  // One millisecond before the gap, flush still reports something pending and emits nothing. At
  // the gap, the held news goes out as one event, while the hello waits for its own longer gap.
  EXPECT_TRUE(flush_presence(*engine_, client_, keys()).has_value());
  EXPECT_EQ(rec_.count<events::PeersChanged>() - before, 1);
  time_.advance(1ms);
  (void)flush_presence(*engine_, client_, keys());
  EXPECT_EQ(rec_.count<events::PeersChanged>() - before, 2);
  EXPECT_TRUE(queued().empty());
  time_.advance(kGroupHelloGap);
  // After kGroupHelloGap, the held hello is queued once, and flush reports nothing left.
  EXPECT_FALSE(flush_presence(*engine_, client_, keys()).has_value());
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_EQ(rec_.count<events::PeersChanged>() - before, 2);

  // A "peers" list past the cap keeps its head.
  std::string list = R"({"t":"peers","peers":[)";
  // A list of 1000 new ids replaces the set, and the ids are kept in list order up to the cap, so
  // the first stays and the last is dropped.
  for (int i = 0; i < 1000; ++i) list += (i ? ",\"" : "\"") + id(50000 + i) + "\"";
  handle_relay_text(*engine_, client_, keys(), list + "]}");
  EXPECT_EQ(present().size(), kRelayPresentCap);
  EXPECT_TRUE(present().contains(id(50000)));
  EXPECT_FALSE(present().contains(id(50000 + 999)));
}

TEST_F(Loop, ThePacedNewsGoesOutWhileTheLoopWaits) {
  // All 2000 leaves and the empty list are due at 1s, together. Only the peers message sends a
  // hello, so exactly one frame goes to the group. The loop flushes the held news while waiting,
  // before the close at 5s.
  std::deque<Scripted> script;
  for (int i = 0; i < 2000; ++i)
    script.push_back({1000ms, text_message(R"({"t":"leave","id":")" + std::string(kPeer) + "\"}")});
  script.push_back({1000ms, text_message(R"({"t":"peers","peers":[]})")});
  script.push_back({5000ms, closed_message(4001)});
  const int before = rec_.count<events::PeersChanged>();
  serve(std::move(script));
  // The status "connected", the first news at once, then one for
  // everything held back.
  EXPECT_EQ(rec_.count<events::PeersChanged>() - before, 3);
  auto hellos = opened(socket_->binaries);
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].first, kWholeGroup);
}

TEST_F(Loop, BlobNoticesAndDeliveryErrorsArePassedOnOnlyWhenValid) {
  std::vector<std::pair<std::string, std::string>> blobs, errors;
  client_.hooks.blob_stored = [&](const std::string& id, const std::string& from) { blobs.emplace_back(id, from); };
  client_.hooks.delivery_error = [&](const std::string& to, const std::string& code) { errors.emplace_back(to, code); };
  const std::string from = std::string(kPeerUpper);
  const std::string ok_id(128, 'a');
  // Blob ids pass with up to 128 letters, digits, '-' and '_', and fail at 129 characters, with a
  // '.', or when empty. The sender must be an id and is reported in lower case. Errors need "to";
  // a missing or non-string code is passed on as empty.
  for (const std::string& text : std::vector<std::string>{
           R"({"t":"blob","id":")" + ok_id + R"(","from":")" + from + "\"}",
           R"({"t":"blob","id":"A-z_09","from":")" + std::string(kPeer) + "\"}",
           R"({"t":"blob","id":")" + std::string(129, 'a') + R"(","from":")" + from + "\"}",
           R"({"t":"blob","id":"a.b","from":")" + from + "\"}",
           R"({"t":"blob","id":"","from":")" + from + "\"}",
           R"({"t":"blob","id":"abc","from":"someone"})",
           std::string(R"({"t":"error","code":"offline","to":")") + from + "\"}",
           std::string(R"({"t":"error","to":")") + std::string(kPeer) + "\"}",
           std::string(R"({"t":"error","code":5,"to":")") + std::string(kPeer) + "\"}",
           std::string(R"({"t":"error","code":"offline"})"),
       })
    handle_relay_text(*engine_, client_, keys(), text);
  EXPECT_EQ(blobs, (std::vector<std::pair<std::string, std::string>>{{ok_id, std::string(kPeer)},
                                                                     {"A-z_09", std::string(kPeer)}}));
  EXPECT_EQ(errors, (std::vector<std::pair<std::string, std::string>>{
                        {std::string(kPeer), "offline"}, {std::string(kPeer), ""}, {std::string(kPeer), ""}}));
}

// --- Frames from other devices ----------------------------------------------------

TEST_F(Loop, FramesAreSortedByTheirFirstPlaintextByte) {
  // Plaintext starting with 'B' goes to inline_transfer with its padding. Text accepted by the
  // acknowledgement hook is counted. "xyz" is handled by neither hook. A 31-byte frame and one
  // whose sealed part is only 16 bytes are dropped. None of these frames marks the sender present.
  std::vector<std::pair<DeviceIdBytes, Bytes>> inline_jobs;
  std::vector<std::string> acks;
  client_.hooks.inline_transfer = [&](const DeviceIdBytes& from, Bytes plain) { inline_jobs.emplace_back(from, plain); };
  client_.hooks.acknowledgement = [&](std::string_view text, const DeviceIdBytes&, const Keys&) {
    if (!text.starts_with(R"({"iv")")) return false;
    acks.emplace_back(text);
    return true;
  };
  const auto peer = parse_uuid_bytes(kPeer).value();
  handle_relay_binary(*engine_, client_, keys(), frame_from("BRV1 stream bytes"), time_.wall);
  handle_relay_binary(*engine_, client_, keys(), frame_from(R"({"iv":"ab","kind":"ack"})"), time_.wall);
  handle_relay_binary(*engine_, client_, keys(), frame_from("xyz"), time_.wall);
  handle_relay_binary(*engine_, client_, keys(), Bytes(31, 0x42), time_.wall);
  // 32 bytes unseal to nothing at all.
  handle_relay_binary(*engine_, client_, keys(), relay_frame(peer, Bytes(16, 0)), time_.wall);

  ASSERT_EQ(inline_jobs.size(), 1u);
  EXPECT_EQ(inline_jobs[0].first, peer);
  ASSERT_EQ(inline_jobs[0].second.size(), 512u);  // padding included
  EXPECT_EQ(std::string(inline_jobs[0].second.begin(), inline_jobs[0].second.begin() + 17), "BRV1 stream bytes");
  EXPECT_EQ(acks, std::vector<std::string>{R"({"iv":"ab","kind":"ack"})"});  // zeros stripped
  EXPECT_TRUE(present().empty());
}

TEST_F(Loop, AHelloFromANewDevicePairsItAndIsAnsweredOnce) {
  // Pairing needs a link, because the reply to the new device is queued on it.
  connect_link();
  handle_relay_binary(*engine_, client_, keys(), frame_from(hello_text()), time_.wall);
  auto peer = find_peer(*engine_, kPeer);
  ASSERT_TRUE(peer.has_value());
  // The stored peer has the hello's name, the platform "linux", an empty address and port 0.
  EXPECT_EQ(*peer, (Peer{std::string(kPeer), "laptop", "linux", "", 0}));
  EXPECT_EQ(present(), std::set<std::string>{std::string(kPeer)});
  auto entries = history_snapshot(*engine_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "info");
  EXPECT_EQ(entries[0].text, "Paired with laptop (linux, Brisvane Remote)");
  auto frames = opened(queued());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, parse_uuid_bytes(kPeer).value());  // to the sender alone
  EXPECT_EQ(deserialize_hello(as_bytes(frames[0].second)).value().kind, "reply");

  // A reply is not answered; a newer hello with a new name renames.
  time_.advance(1000ms);
  // It is a reply, sent one second later with a new name: the peer is renamed, but nothing is
  // queued and no history entry is added.
  handle_relay_binary(*engine_, client_, keys(), frame_from(hello_text(kHelloKindReply, kPeer, "laptop 2")),
                      time_.wall);
  EXPECT_EQ(find_peer(*engine_, kPeer)->name, "laptop 2");
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(history_snapshot(*engine_).size(), 1u);
}

TEST_F(Loop, HellosThatFailACheckChangeNothing) {
  connect_link();
  // Each case breaks one check: a flipped MAC key bit, another group, a sender id that differs
  // from the hello's id, this device's own id, a 257-character name, another app, or a time 16
  // minutes off. A rejected hello must leave peers, presence, the queue, events and history
  // untouched.
  Keys other = keys();
  other.mac_key[0] ^= 1;
  Keys other_group = keys();
  other_group.group = "00000000";
  const std::string own = settings_snapshot(*engine_).device_id;
  std::string bad_app = hello_text();
  // The app name is rewritten in the serialized text after the hello was built.
  bad_app.replace(bad_app.find("brisvane"), 8, "otherapp");
  struct Case {
    std::string why;
    Bytes frame;
  } cases[] = {
      {"id is not the sender", frame_from(hello_text(), "11111111-2222-4333-8444-555555555555")},
      {"our own id", frame_from(hello_text(kHelloKindHello, own), own)},
      {"name too long", frame_from(hello_text(kHelloKindHello, kPeer, std::string(257, 'n')))},
      {"another group", frame_from(hello_text(kHelloKindHello, kPeer, "x", 0, &other_group))},
      {"bad signature", frame_from(hello_text(kHelloKindHello, kPeer, "x", 0, &other))},
      {"sealed under another key", frame_from(hello_text(), kPeer, &other)},
      {"another app", frame_from(bad_app)},
      {"sixteen minutes old", frame_from(hello_text(kHelloKindHello, kPeer, "x", time_.wall - 16 * 60 * 1000))},
      {"sixteen minutes ahead", frame_from(hello_text(kHelloKindHello, kPeer, "x", time_.wall + 16 * 60 * 1000))},
  };
  for (const Case& c : cases) {
    const int before = rec_.count<events::PeersChanged>();
    handle_relay_binary(*engine_, client_, keys(), c.frame, time_.wall);
    EXPECT_TRUE(settings_snapshot(*engine_).peers.empty()) << c.why;
    EXPECT_TRUE(present().empty()) << c.why;
    EXPECT_TRUE(queued().empty()) << c.why;
    EXPECT_EQ(rec_.count<events::PeersChanged>(), before) << c.why;
  }
  EXPECT_TRUE(history_snapshot(*engine_).empty());
}

TEST_F(Loop, RelayHelloNamesAreCleanedBeforeTheyAreComparedStoredOrShown) {
  connect_link();
  // The name holds a direction override, a newline and a control byte, and the platform holds a
  // tab and an isolate mark. After cleaning, these become "laptop" and "linux".
  const std::string raw_name = "lap\u202Etop\n\x01";
  Hello h = hello_new(keys(), kHelloKindHello, kPeer, raw_name, 0, time_.wall);
  h.platform = "li\tnux\u2066";
  h.sig = sign_text(keys(), hello_sign_text(h));
  std::string text;
  ASSERT_TRUE(serialize_hello(h, text));
  handle_relay_binary(*engine_, client_, keys(), frame_from(text), time_.wall);
  EXPECT_EQ(find_peer(*engine_, kPeer), (Peer{std::string(kPeer), "laptop", "linux", "", 0}));
  ASSERT_EQ(history_snapshot(*engine_).size(), 1u);
  EXPECT_EQ(history_snapshot(*engine_)[0].text, "Paired with laptop (linux, Brisvane Remote)");

  // The same device again, newer, with the same unclean name: nothing to
  // store, so settings.json is not written.
  const auto settings_file = dir_.path() / "settings.json";
  // Deleting the file shows whether anything writes it again. A newer hello whose cleaned name is
  // unchanged is accepted but not updated, so the file must stay absent.
  std::filesystem::remove(settings_file);
  time_.advance(1000ms);
  h.ts = time_.wall;
  h.sig = sign_text(keys(), hello_sign_text(h));
  ASSERT_TRUE(serialize_hello(h, text));
  auto out = relay_handle_hello(*engine_, client_, keys(), h, parse_uuid_bytes(kPeer).value(), time_.wall);
  EXPECT_TRUE(out.accepted);
  EXPECT_FALSE(out.updated);
  EXPECT_FALSE(std::filesystem::exists(settings_file));
}

TEST_F(Loop, AReplayedHelloCannotPairAForgottenDeviceAfterARestart) {
  time_.wall = now_ms();  // the stored times are read against the real clock
  connect_link();
  // The hello is dated one minute back, so it is older than the forget that follows.
  const Bytes first = frame_from(hello_text(kHelloKindHello, kPeer, "laptop", time_.wall - 60000));
  handle_relay_binary(*engine_, client_, keys(), first, time_.wall);
  ASSERT_TRUE(find_peer(*engine_, kPeer).has_value());
  forget_device(*engine_, kPeer);
  // Heard on the LAN after this run's relay hello, then forgotten: that
  // time is kept too.
  std::string lan_id = "11111111-2222-4333-8444-555555555555";
  // This device is then seen on the LAN one second before now and forgotten as well.
  ASSERT_TRUE(upsert_peer(*engine_, lan_id, "desk", "linux"));
  engine_->lan_seen.lock()->emplace(lan_id, LanSeen{std::nullopt, std::nullopt, time_.wall - 1000});
  forget_device(*engine_, lan_id);

  // Restart: a new engine and client on the same data folder.
  engine_ = engine_new(dir_.path(), rec_.callback(), time_.mono.fn());
  // The forget times must survive the restart: the old relay hello and a LAN device's hello from
  // 2s ago pair nothing and draw no reply on the new client.
  RelayClient restarted;
  restarted.set_link(RelayLink{std::make_shared<OutQueue>(), "http://127.0.0.1:9", "tok", 4096, 1048576});
  handle_relay_binary(*engine_, restarted, keys(), first, time_.wall);
  handle_relay_binary(*engine_, restarted, keys(),
                      frame_from(hello_text(kHelloKindHello, lan_id, "desk", time_.wall - 2000), lan_id), time_.wall);
  EXPECT_TRUE(settings_snapshot(*engine_).peers.empty());
  EXPECT_TRUE(restarted.link()->queue->take_all().empty());

  // A hello the device really sends later pairs it again.
  handle_relay_binary(*engine_, restarted, keys(), frame_from(hello_text(kHelloKindHello, kPeer, "back")),
                      time_.wall);
  EXPECT_EQ(find_peer(*engine_, kPeer)->name, "back");
}

TEST_F(Loop, AnOldHelloReplayedCannotUndoAForgetOrARename) {
  connect_link();
  const Bytes first = frame_from(hello_text(kHelloKindHello, kPeer, "old name", time_.wall - 60000));
  // This first hello is a minute old; it is kept to be replayed later.
  handle_relay_binary(*engine_, client_, keys(), first, time_.wall);
  ASSERT_TRUE(find_peer(*engine_, kPeer).has_value());
  (void)queued();

  // Renamed by a newer hello; the old one replayed does not roll it back.
  handle_relay_binary(*engine_, client_, keys(), frame_from(hello_text(kHelloKindHello, kPeer, "new name")),
                      time_.wall);
  (void)queued();
  // The replayed older hello leaves the newer name in place and is not answered.
  handle_relay_binary(*engine_, client_, keys(), first, time_.wall);
  EXPECT_EQ(find_peer(*engine_, kPeer)->name, "new name");
  EXPECT_TRUE(queued().empty());

  // Forgotten: a replay of either hello pairs nothing and draws no reply,
  // though it still counts as presence on the relay.
  forget_device(*engine_, kPeer);
  // After the forget, the replay neither pairs nor adds history; the single history entry is still
  // the first pairing.
  handle_relay_binary(*engine_, client_, keys(), first, time_.wall);
  EXPECT_FALSE(find_peer(*engine_, kPeer).has_value());
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(history_snapshot(*engine_).size(), 1u);

  // A hello the device really sends later pairs it again.
  time_.advance(1000ms);
  // A fresh hello, one second later, pairs again and is answered with one frame.
  handle_relay_binary(*engine_, client_, keys(), frame_from(hello_text(kHelloKindHello, kPeer, "back")), time_.wall);
  EXPECT_EQ(find_peer(*engine_, kPeer)->name, "back");
  EXPECT_EQ(opened(queued()).size(), 1u);
}

TEST_F(Loop, AHelloNoNewerThanOneHeardOnTheLanDoesNotRename) {
  connect_link();
  ASSERT_TRUE(upsert_peer(*engine_, kPeer, "lan name", "linux"));
  engine_->lan_seen.lock()->emplace(std::string(kPeer), LanSeen{std::nullopt, std::nullopt, time_.wall});
  // This relay hello has the same time as the LAN sighting, so it is not newer: no rename and no
  // reply.
  handle_relay_binary(*engine_, client_, keys(), frame_from(hello_text(kHelloKindHello, kPeer, "relay name")),
                      time_.wall);
  EXPECT_EQ(find_peer(*engine_, kPeer)->name, "lan name");
  EXPECT_TRUE(queued().empty());
  time_.advance(5ms);
  // Five milliseconds later, the hello is newer: it renames, and the LAN record's newest_ts moves
  // to its time.
  handle_relay_binary(*engine_, client_, keys(), frame_from(hello_text(kHelloKindHello, kPeer, "relay name")),
                      time_.wall);
  EXPECT_EQ(find_peer(*engine_, kPeer)->name, "relay name");
  EXPECT_EQ(engine_->lan_seen.lock()->at(std::string(kPeer)).newest_ts, time_.wall);
}

// --- relay-hellos.json ---------------------------------------------------------

// The relay thread writes relay-hellos.json while discovery takes LAN
// hellos: the write (held here until the LAN hello is handled) happens after
// the relay thread released every lock discovery takes.
TEST_F(Loop, ALanHelloIsTakenWhileTheRelayHelloFileIsBeingWritten) {
  // The write hook announces it has started and then blocks until release(), keeping the relay
  // thread inside the file write.
  connect_link();
  std::mutex m;
  std::condition_variable cv;
  bool writing = false, let_go = false;
  engine_->relay_hellos.lock()->write = [&](const std::filesystem::path& path, std::string_view text) {
    std::unique_lock lk(m);
    writing = true;
    cv.notify_all();
    cv.wait(lk, [&] { return let_go; });
    return write_file_atomic(path, text);
  };
  auto release = [&] {
    std::lock_guard lk(m);
    let_go = true;
    cv.notify_all();
  };
  std::thread relay([&] {
    handle_relay_binary(*engine_, client_, keys(), frame_from(hello_text()), time_.wall);
  });
  {
    std::unique_lock lk(m);
    // Waiting up to 30s for the relay thread to reach the write, so discovery is tried only while
    // the write is held.
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return writing; })) << "the relay hello was not written";
  }

  const std::string lan_id = "11111111-2222-4333-8444-555555555555";
  std::string lan_hello;
  ASSERT_TRUE(serialize_hello(hello_new(keys(), kHelloKindHello, lan_id, "desk", 47821, now_ms()), lan_hello));
  auto taken = std::async(std::launch::async, [&] {
    return handle_discovery_datagram(*engine_, as_bytes(lan_hello), make_sockaddr(*parse_ipv4("10.1.2.3"), 40000));
  });
  // release() runs before join and before the assertion, so the relay thread is never left blocked
  // even when discovery timed out.
  const bool in_time = taken.wait_for(30s) == std::future_status::ready;
  release();
  relay.join();
  ASSERT_TRUE(in_time) << "discovery waited for the relay's write";
  EXPECT_EQ(taken.get().verdict, LanHelloVerdict::Accepted);
  EXPECT_EQ(find_peer(*engine_, lan_id)->ip, "10.1.2.3");
  // The held write went through afterwards.
  const auto on_disk = load_hello_store(dir_.path(), time_.wall).newest;
  EXPECT_TRUE(on_disk.contains(std::string(kPeer)));
}

// While hellos keep coming the file is written at most once a second, each
// write carries the whole store, and a write that failed is made good by the
// next one, which the loop makes without waiting for another hello.
TEST_F(Loop, RelayHelloTimesAreWrittenPacedAndAFailedWriteIsMadeGood) {
  // The first hello's write happens at 0ms and fails. The second hello at 400ms falls inside the
  // one-second pace. One write just after 1s must carry both entries.
  const std::string second = "11111111-2222-4333-8444-555555555555";
  struct Write {
    milliseconds at;
    std::string text;
  };
  std::vector<Write> writes;
  engine_->relay_hellos.lock()->write = [&](const std::filesystem::path& path, std::string_view text) -> Status {
    writes.push_back({since_start(), std::string(text)});
    // Only the first write fails; later ones go to disk.
    if (writes.size() == 1) return fail(IoKind::Other, "the disk is full");
    return write_file_atomic(path, text);
  };
  const std::uint64_t wall = time_.wall;
  std::deque<Scripted> script{
      {0ms, binary_message(frame_from(hello_text(kHelloKindHello, kPeer, "laptop", wall)))},
      {400ms, binary_message(frame_from(hello_text(kHelloKindHello, second, "desk", wall + 400), second))},
      {5000ms, closed_message(4001)},
  };
  EXPECT_EQ(serve(script).kind, SessionEnd::Kind::ReconnectNow);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].at, 0ms);
  EXPECT_GE(writes[1].at, 1000ms);
  EXPECT_LE(writes[1].at, 1250ms);
  const auto stored = parse_hello_store(writes[1].text);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 2u);
  const auto on_disk = load_hello_store(dir_.path(), wall).newest;
  // Both stored times match the hellos' own timestamps.
  EXPECT_EQ(on_disk.at(std::string(kPeer)), wall);
  EXPECT_EQ(on_disk.at(second), wall + 400);
}

TEST_F(Loop, AcknowledgementsAreCheckedWithTheSessionsKeys) {
  // Workers run on a shared client, and a pending acknowledgement is registered for the peer
  // before the key changes.
  auto client = std::make_shared<RelayClient>();
  ASSERT_TRUE(start_relay_workers(engine_, client));
  client->set_link(RelayLink{std::make_shared<OutQueue>(), "http://127.0.0.1:9", "tok", 4096, 1048576});
  const std::string iv = "00112233445566778899aabbccddeeff";
  auto slot = client->register_pending_ack(kPeer, iv, true);
  // The key changes while the session that sent the transfer still runs.
  const Keys session = keys();
  ASSERT_TRUE(set_key_blocking(*engine_, kOtherLongKey));
  // The acknowledgement is signed and sealed with the old keys. It is accepted because the keys
  // passed to the handler are checked, not the engine's new ones.
  const std::string ack = serialize_ack(Ack{iv, "ack", true, sign_text(session, ack_sign_text(iv, true))});
  handle_relay_binary(*engine_, *client, session, frame_from(ack, kPeer, &session), time_.wall);
  AckOutcome out;
  // With a zero wait, the outcome must already be there when the handler returns.
  ASSERT_EQ(slot->wait(0ms, out), AckSlot::Wait::Outcome);
  EXPECT_TRUE(out.ok);
}

TEST_F(Loop, HelloIsDroppedWithoutASession) {
  // With no link, the hello is dropped and no connection appears. Once a link exists, the same
  // call queues exactly one frame.
  relay_send_hello(*engine_, client_, keys(), kHelloKindHello, kWholeGroup);
  EXPECT_FALSE(client_.connected());
  connect_link();
  relay_send_hello(*engine_, client_, keys(), kHelloKindHello, kWholeGroup);
  EXPECT_EQ(queued().size(), 1u);
}

}  // namespace
}  // namespace brisvane::relay_test
