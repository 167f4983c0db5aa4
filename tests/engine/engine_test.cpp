/*
 * Tests the engine's core operations against real temporary data folders: building an engine from
 * stored files, the peer list and its online rule, forgetting devices, saving settings and setting
 * the sync key, event delivery, and the hello and replay stores. Most tests build an engine with
 * engine_new, change it through the public operations, then compare the in-memory snapshots with
 * what was written to disk. Several tests force failures (failing file writes, a symlink to
 * itself, FIFOs) and check that a refused save leaves memory and disk in the expected state.
 * Events go to the callback given to engine_new, and some tests use it to call back into the
 * engine or to throw.
 */
#include "engine/engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "engine/discovery.hpp"
#include "engine/engine.hpp"
#include "relay/session_rules.hpp"
#include "support/failing_writes.hpp"
#include "relay/url.hpp"
#include "lib/json.hpp"
#include "paths.hpp"
#include "platform/folders.hpp"
#include "platform/host.hpp"
#include "proto/transfer.hpp"
#include "support/event_recorder.hpp"
#include "support/temp_dir.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Matches the lower-case version-4 UUID form: the third group starts with 4 and the fourth with 8,
// 9, a or b. The regex is static, so it is compiled once for all calls.
bool looks_like_uuid(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

using testing::Recorder;

// Builds a paired peer with a fixed platform, address and port, so tests that compare whole Peer
// values can tell which fields an operation kept.
Peer peer(std::string id, std::string name = "n") {
  return Peer{std::move(id), std::move(name), "linux", "10.0.0.2", 47821};
}

// Replaces the whole peer list through update_settings, so the list is saved as well. ASSERT_TRUE
// inside this void helper returns only from the helper, not from the calling test.
void set_peers(Engine& e, std::vector<Peer> peers) {
  ASSERT_TRUE(update_settings(e, [&](Settings& s) { s.peers = peers; }));
}

// Two key sets count as the same when the group and both derived keys match.
bool same_keys(const Keys& a, const Keys& b) {
  return a.group == b.group && a.enc_key == b.enc_key && a.mac_key == b.mac_key;
}

// First start in a folder that does not exist yet. engine_new is expected to create it and write
// only settings.json; history and the replay store are not written until needed. The file must
// parse back equal to the snapshot, with a fresh UUID device id, the computer name, no sync key
// and therefore no keys.
TEST(EngineNew, FirstStartInEmptyFolder) {
  TempDir tmp;
  const fs::path dir = tmp / "data" / "Brisvane";  // does not exist yet
  auto engine = engine_new(dir, {});
  ASSERT_TRUE(fs::is_regular_file(dir / "settings.json"));
  EXPECT_FALSE(fs::exists(dir / "history.json"));
  EXPECT_FALSE(fs::exists(dir / "relay-seen.json"));
  auto on_disk = parse_settings(read_bytes(dir / "settings.json"), Settings{});
  ASSERT_TRUE(on_disk);
  Settings s = settings_snapshot(*engine);
  EXPECT_EQ(*on_disk, s);
  EXPECT_TRUE(looks_like_uuid(s.device_id)) << s.device_id;
  EXPECT_EQ(s.device_name, computer_name());
  EXPECT_TRUE(s.sync_key.empty());
  EXPECT_FALSE(engine_keys(*engine));
  // Before any start the engine holds port 47821, the same number peer() below uses.
  EXPECT_EQ(*engine->tcp_port.lock(), 47821);
  EXPECT_EQ(*engine->relay_url.lock(), kRelayBaseUrl);
  // Built in: an https address that passes the relay's own address check.
  EXPECT_TRUE(relay_address_allowed(kRelayBaseUrl));
  EXPECT_EQ(parse_url(kRelayBaseUrl).value().scheme, "https");
  EXPECT_TRUE(engine->relay_status_text.lock()->empty());
  EXPECT_FALSE(relay_connected(*engine));
  EXPECT_FALSE(engine->udp_socket.lock()->has_value());
  EXPECT_EQ(engine->active_receives.load(), 0u);
  EXPECT_TRUE(history_snapshot(*engine).empty());
  EXPECT_TRUE(peers_snapshot(*engine).empty());
  // The replay store already knows its file path even though the file does not exist yet, so a
  // later write lands in the data folder.
  auto replay = engine->replay.lock();
  EXPECT_EQ(replay->path, dir / "relay-seen.json");
  EXPECT_TRUE(replay->seen.empty());
}

// The second engine reads the file the first one wrote, so the device id and keys stay the same
// across restarts. The stored "Abcd-Efgh-2345" must derive the same keys as "ABCDEFGH2345", so
// dashes and letter case do not change the keys.
TEST(EngineNew, SecondStartGivesSameIdAndKeys) {
  TempDir dir;
  write_bytes(dir / "settings.json", R"({"SyncKey":"Abcd-Efgh-2345"})");
  auto first = engine_new(dir.path(), {});
  auto second = engine_new(dir.path(), {});
  EXPECT_EQ(settings_snapshot(*first).device_id, settings_snapshot(*second).device_id);
  auto k1 = engine_keys(*first);
  auto k2 = engine_keys(*second);
  ASSERT_TRUE(k1 && k2);
  EXPECT_TRUE(same_keys(*k1, *k2));
  EXPECT_TRUE(same_keys(*k1, derive_keys("ABCDEFGH2345")));
}

// A stored key shorter than set_key_blocking would accept is still used. It derives like "abc",
// and the stored text keeps its dash.
TEST(EngineNew, ShortStoredKeyStillDerives) {
  TempDir dir;
  write_bytes(dir / "settings.json", R"({"SyncKey":"ab-c"})");
  auto engine = engine_new(dir.path(), {});
  auto keys = engine_keys(*engine);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(same_keys(*keys, derive_keys("abc")));
  EXPECT_EQ(settings_snapshot(*engine).sync_key, "ab-c");
}

// The first file has two entries and both load. The second lacks its closing brace, and the whole
// store is dropped rather than half-read.
TEST(EngineNew, LoadsReplayStoreAndDropsCorruptOne) {
  TempDir dir;
  write_bytes(dir / "relay-seen.json", R"({"aa":5,"bb":7})");
  EXPECT_EQ(engine_new(dir.path(), {})->replay.lock()->seen.size(), 2u);
  write_bytes(dir / "relay-seen.json", R"({"aa":5,"bb":7)");
  EXPECT_TRUE(engine_new(dir.path(), {})->replay.lock()->seen.empty());
}

// Only entries that could still refuse a replayed hello are loaded. An entry one minute old stays
// and one 16 minutes old goes. An upper-case id is folded to lower case, and a time in the future
// is kept. A key that is not a UUID, a negative time, truncated JSON or a non-object file each
// leave the store empty.
TEST(HelloStore, KeepsOnlyWhatCanStillRefuseAHelloAndStaysBounded) {
  TempDir dir;
  const std::uint64_t now = now_ms();
  const std::string a = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string b = "11111111-2222-4333-8444-555555555555";
  struct Case {
    std::string file;
    std::map<std::string, std::uint64_t> kept;
  } cases[] = {
      {"{\"" + a + "\":" + std::to_string(now - 60000) + ",\"" + b + "\":" + std::to_string(now - 16 * 60000) + "}",
       {{a, now - 60000}}},
      // Upper-case ids are folded; the newest of the window stays.
      {"{\"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\":" + std::to_string(now + 60000) + "}", {{a, now + 60000}}},
      {"{\"not-an-id\":" + std::to_string(now) + "}", {}},
      {"{\"" + a + "\":-1}", {}},
      {"{\"" + a + "\":1,", {}},
      {"[]", {}},
  };
  // Each case rewrites the file and builds a fresh engine, so the filtering is done at load.
  // Copying into a std::map makes the comparison independent of the container type of newest.
  for (const Case& c : cases) {
    write_bytes(dir / "relay-hellos.json", c.file);
    auto engine = engine_new(dir.path(), {});
    const auto& got = engine->relay_hellos.lock()->newest;
    const std::map<std::string, std::uint64_t> kept(got.begin(), got.end());
    EXPECT_EQ(kept, c.kept) << c.file;
  }

  // Past the cap the oldest go; the file written reads back the same.
  HelloStore store = load_hello_store(dir.path(), now);
  // The ids are the hex counters 0 to cap + 9, with times rising by 1 ms each. Once the cap is
  // passed, the ten oldest, 00000000 to 00000009, must be evicted.
  for (std::uint64_t i = 0; i < kHelloStoreCap + 10; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-2222-4333-8444-555555555555", static_cast<unsigned>(i));
    hello_store_note(store, id, now - 1000 + i, now);
  }
  // Writes the capped store so the reload below can be compared with it.
  ASSERT_TRUE(hello_store_write_file(store.path, store.write, serialize_hello_store(store)));
  EXPECT_EQ(store.newest.size(), kHelloStoreCap);
  // Id 9 was the tenth oldest and is gone. Id 10 (hex A) is the oldest one kept; it is looked up
  // in capitals and still found, with time now - 1000 + 10.
  EXPECT_FALSE(hello_store_newest(store, "00000009-2222-4333-8444-555555555555").has_value());
  EXPECT_EQ(hello_store_newest(store, "0000000A-2222-4333-8444-555555555555"), now - 1000 + 10);
  // Reloading at the same now must give exactly the capped map, so serializing and the load filter
  // round-trip.
  EXPECT_EQ(load_hello_store(dir.path(), now).newest, store.newest);
}

// ManualClock lets the test step time by hand through the clock function passed to engine_new, so
// the 30 s edge can be hit to the millisecond.
TEST(PeerList, OnlineRuleAt29And30SecondsAndThroughRelay) {
  TempDir dir;
  ManualClock clock;
  auto engine = engine_new(dir.path(), {}, clock.fn());
  const std::string lan = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string upper = "BBBBBBBB-0000-4000-8000-00000000000B";
  const std::string quiet = "cccccccc-0000-4000-8000-000000000003";
  set_peers(*engine, {peer(lan, "L"), peer(upper, "U"), peer(quiet, "Q")});
  engine->lan_seen.lock()->emplace(lan, LanSeen{clock.now(), clock.now()});
  // A default LanSeen records no hello, so this peer never counts as online over the LAN.
  engine->lan_seen.lock()->emplace(quiet, LanSeen{});  // a record without a hello

  auto online = [&] {
    std::map<std::string, bool> m;
    for (const auto& v : peers_snapshot(*engine)) m[v.id] = v.online;
    return m;
  };
  // At 29.999 s the LAN peer is still online; 1 ms later, at exactly 30 s, it is not.
  clock.advance(29s + 999ms);
  EXPECT_EQ(online(), (std::map<std::string, bool>{{lan, true}, {upper, false}, {quiet, false}}));
  EXPECT_EQ(online_peer_ids(*engine), std::vector<std::string>{lan});
  clock.advance(1ms);
  EXPECT_FALSE(online()[lan]);
  EXPECT_TRUE(online_peer_ids(*engine).empty());

  // The relay's set holds lower-case ids; a paired id in capitals is found.
  engine->relay_present.lock()->insert("bbbbbbbb-0000-4000-8000-00000000000b");
  engine->relay_present.lock()->insert(lan);
  EXPECT_EQ(online_peer_ids(*engine), (std::vector<std::string>{lan, upper}));
  // An upper-case entry in the set is never what a lookup asks for.
  engine->relay_present.lock()->clear();
  engine->relay_present.lock()->insert(upper);
  EXPECT_TRUE(online_peer_ids(*engine).empty());

  // The view keeps the paired id as written, in capitals, and carries no port. With only the
  // capital form in the relay set, this peer is offline.
  auto views = peers_snapshot(*engine);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[1], (PeerView{upper, "U", "linux", "10.0.0.2", false}));
}

// Unlike the online lookup, find_peer and upsert_peer compare ids exactly. With a duplicate "abc",
// find_peer returns the first entry, and upsert changes only that entry's name and platform while
// keeping its address and port. "ABC" is a different id, so it is appended with an empty address
// and port 0.
TEST(PeerList, FindPeerAndUpsertDoNotFoldCase) {
  TempDir dir;
  auto engine = engine_new(dir.path(), {});
  set_peers(*engine, {peer("abc", "first"), peer("abc", "second")});
  EXPECT_EQ(find_peer(*engine, "abc")->name, "first");
  EXPECT_FALSE(find_peer(*engine, "ABC"));

  ASSERT_TRUE(upsert_peer(*engine, "abc", "renamed", "windows"));
  ASSERT_TRUE(upsert_peer(*engine, "ABC", "other", "linux"));
  Settings s = settings_snapshot(*engine);
  ASSERT_EQ(s.peers.size(), 3u);
  EXPECT_EQ(s.peers[0], (Peer{"abc", "renamed", "windows", "10.0.0.2", 47821}));
  EXPECT_EQ(s.peers[1].name, "second");
  EXPECT_EQ(s.peers[2], (Peer{"ABC", "other", "linux", "", 0}));
  // The upserts also save: the file equals the serialized snapshot byte for byte.
  EXPECT_EQ(read_bytes(dir / "settings.json"), serialize_settings(s));
}

// forget_device removes every entry whose id is exactly "x", both duplicates, but keeps "X". It
// drops the LAN record, saves, and reports one PeersChanged. The relay set and the key-mismatch
// notes still hold "x".
TEST(Forget, RemovesEveryMatchSavesAndReports) {
  TempDir dir;
  Recorder rec;
  auto engine = engine_new(dir.path(), rec.callback());
  set_peers(*engine, {peer("x"), peer("y"), peer("x"), peer("X")});
  engine->lan_seen.lock()->emplace("x", LanSeen{engine->now(), {}});
  engine->lan_seen.lock()->emplace("y", LanSeen{engine->now(), {}});
  engine->relay_present.lock()->insert("x");
  engine->key_mismatch_noted.lock()->insert("x");

  forget_device(*engine, "x");
  Settings s = settings_snapshot(*engine);
  ASSERT_EQ(s.peers.size(), 2u);
  EXPECT_EQ(s.peers[0].id, "y");
  EXPECT_EQ(s.peers[1].id, "X");
  EXPECT_EQ(read_bytes(dir / "settings.json"), serialize_settings(s));
  EXPECT_FALSE(engine->lan_seen.lock()->contains("x"));
  EXPECT_TRUE(engine->lan_seen.lock()->contains("y"));
  EXPECT_TRUE(engine->relay_present.lock()->contains("x"));
  EXPECT_TRUE(engine->key_mismatch_noted.lock()->contains("x"));
  EXPECT_EQ(rec.count<events::PeersChanged>(), 1);

  // Not paired: still saved and still reported.
  fs::remove(dir / "settings.json");
  forget_device(*engine, "nobody");
  EXPECT_EQ(read_bytes(dir / "settings.json"), serialize_settings(s));
  EXPECT_EQ(rec.count<events::PeersChanged>(), 2);
}

// A failed save is not rolled back: the change stays in memory and the error text is not empty.
TEST(UpdateSettings, SavesAndKeepsChangeWhenSaveFails) {
  TempDir dir;
  auto engine = engine_new(dir.path(), {});
  ASSERT_TRUE(update_settings(*engine, [](Settings& s) { s.sync_images = false; }));
  // The saved file is checked as text, so its format matters: a space follows the colon.
  EXPECT_NE(read_bytes(dir / "settings.json").find("\"SyncImages\": false"), std::string::npos);

  // Held in an optional so that reset() ends the failing writes right after the one call.
  std::optional<testing::FailingFileWrites> full(std::in_place);  // the save cannot write
  auto r = update_settings(*engine, [](Settings& s) { s.onboarded = true; });
  full.reset();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(settings_snapshot(*engine).onboarded);
}

// settings_not_saved_text turns an IoError into a sentence. The data folder is shown with the home
// prefix as "~" when it lies below home (a trailing slash on home makes no difference), and in
// full when it is outside home or home is empty. The system's error text follows in parentheses;
// the step and file named in the IoError are not shown.
TEST(UpdateSettings, AFailedSaveSaysSoInAPersonsWords) {
  struct Case {
    const char* what;
    fs::path data_dir;
    IoError error;
    fs::path home;
    std::string shown;
  };
  const Case cases[] = {
      {"below the home folder", "/home/ana/.config/Brisvane",
       os_error(EACCES, "replace /home/ana/.config/Brisvane/settings.json"), "/home/ana",
       "Could not save the settings: they could not be written to ~/.config/Brisvane (Permission denied)."},
      {"a folder on the way that is a file", "/home/ana/.config/Brisvane",
       os_error(ENOTDIR, "create folder /home/ana/.config/Brisvane"), "/home/ana/",
       "Could not save the settings: they could not be written to ~/.config/Brisvane (Not a directory)."},
      {"outside the home folder", "/srv/brisvane", os_error(ENOSPC, "write /srv/brisvane/settings.tmp"),
       "/home/ana", "Could not save the settings: they could not be written to /srv/brisvane (No space left on device)."},
      {"no home folder known", "/home/ana/.config/Brisvane",
       os_error(EROFS, "create /home/ana/.config/Brisvane/settings.tmp"), "",
       "Could not save the settings: they could not be written to /home/ana/.config/Brisvane (Read-only file system)."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings_not_saved_text(c.data_dir, c.error, c.home), c.shown) << c.what;
  }

  // Through the operation itself: the folder of the settings is a file now.
  TempDir dir;
  // The data folder is replaced by a plain file after the engine was built, so the next save fails
  // with ENOTDIR. shown_from_home gives the same folder form the message uses.
  auto engine = engine_new(dir / "data", {});
  fs::remove_all(dir / "data");
  write_bytes(dir / "data", "not a folder");
  auto r = update_settings(*engine, [](Settings& s) { s.onboarded = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not save the settings: they could not be written to " +
                           shown_from_home(dir / "data") + " (Not a directory).");
}

// The change is made before the program hears of it: a handler that fails
// on that news changes nothing of the answer.
TEST(SetKey, AHandlerFailingOnTheNewsLeavesTheChangeMadeAndAnswered) {
  TempDir dir;
  auto engine = engine_new(dir.path(), [](const EngineEvent& event) {
    if (std::holds_alternative<events::PeersChanged>(event)) throw std::runtime_error("the handler failed");
  });
  set_peers(*engine, {peer("x")});
  auto set = set_key_blocking(*engine, "NEWK-EY99-ABCD");
  EXPECT_TRUE(set) << (set ? "" : set.error());
  EXPECT_EQ(settings_snapshot(*engine).sync_key, "NEWK-EY99-ABCD");
  ASSERT_TRUE(engine_keys(*engine));
  EXPECT_EQ(engine_keys(*engine)->group, derive_keys("NEWK-EY99-ABCD").group);
  // forget_device also answers with a result; the throwing handler must not turn it into an error,
  // and the peer must be gone.
  auto forgot = forget_device(*engine, "x");
  EXPECT_TRUE(forgot) << (forgot ? "" : forgot.error());
  EXPECT_FALSE(find_peer(*engine, "x"));
}

// Records the two key-change hooks in the order KeyChangeHooks takes them. The first counts
// announcements; the second collects feature names under the mutex, since a hook may run on
// another thread.
struct Hooks {
  std::atomic<int> announced{0};
  std::mutex m;
  std::vector<std::string> features;
  KeyChangeHooks get() {
    return {[this] { ++announced; },
            [this](std::string_view f) {
              std::lock_guard lk(m);
              features.emplace_back(f);
            }};
  }
};

// Typed keys are trimmed at both ends and otherwise stored as typed, keeping an inner dash or
// space. A key with fewer than 8 letters or digits ("abc-1234" has 7) is refused with one fixed
// message.
TEST(SetKey, TypedKeysTable) {
  struct Case {
    const char* typed;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {"  abcd-efgh  ", "abcd-efgh"},
      {"\t\xC2\xA0wxyz 2345\n", "wxyz 2345"},
      {"abc-1234", nullptr},
      {"  ---  ", nullptr},
      {"", nullptr},
      {"\xC3\xA4\xC3\xB6\xC3\xBC-abcd-ef", nullptr},  // umlauts are not symbols
  };
  TempDir dir;
  Recorder rec;
  auto engine = engine_new(dir.path(), rec.callback());
  std::string stored_before = settings_snapshot(*engine).sync_key;
  // Each case is compared with the state the last accepted case left. A refusal must leave that
  // key, the file, the keys handle and the event count unchanged.
  for (const auto& c : cases) {
    Hooks hooks;
    std::string file_before = read_bytes(dir / "settings.json");
    auto keys_before = engine_keys(*engine);
    int changed_before = rec.count<events::PeersChanged>();
    auto r = set_key_blocking(*engine, c.typed, hooks.get());
    // On success each hook fires once, with one announcement and the feature "key_saved", and
    // exactly one PeersChanged follows.
    if (c.stored) {
      ASSERT_TRUE(r) << c.typed;
      Settings s = settings_snapshot(*engine);
      EXPECT_EQ(s.sync_key, c.stored);
      EXPECT_EQ(read_bytes(dir / "settings.json"), serialize_settings(s));
      auto keys = engine_keys(*engine);
      ASSERT_TRUE(keys);
      EXPECT_TRUE(same_keys(*keys, derive_keys(c.stored)));
      EXPECT_EQ(hooks.announced, 1);
      EXPECT_EQ(hooks.features, std::vector<std::string>{"key_saved"});
      EXPECT_EQ(rec.count<events::PeersChanged>(), changed_before + 1);
      stored_before = c.stored;
    } else {
      ASSERT_FALSE(r) << c.typed;
      EXPECT_EQ(r.error(), "Use at least 8 letters or digits.");
      EXPECT_EQ(settings_snapshot(*engine).sync_key, stored_before);
      EXPECT_EQ(read_bytes(dir / "settings.json"), file_before);
      // Handles compare by identity, so this shows the keys object was not replaced.
      EXPECT_EQ(engine_keys(*engine), keys_before);
      EXPECT_EQ(hooks.announced, 0);
      EXPECT_TRUE(hooks.features.empty());
      EXPECT_EQ(rec.count<events::PeersChanged>(), changed_before);
    }
  }
}

// A new key clears the LAN records, the relay presence set and the key-mismatch notes, even for
// ids that are not paired ("cc"). Every device is then offline until it is seen again.
TEST(SetKey, EveryDeviceOfflineAfterwards) {
  TempDir dir;
  auto engine = engine_new(dir.path(), {});
  set_peers(*engine, {peer("aa"), peer("bb")});
  engine->lan_seen.lock()->emplace("aa", LanSeen{engine->now(), engine->now()});
  engine->relay_present.lock()->insert("bb");
  engine->key_mismatch_noted.lock()->insert("cc");
  ASSERT_EQ(online_peer_ids(*engine).size(), 2u);
  ASSERT_TRUE(set_key_blocking(*engine, "QRST-UVWX"));
  EXPECT_TRUE(online_peer_ids(*engine).empty());
  EXPECT_TRUE(engine->lan_seen.lock()->empty());
  EXPECT_TRUE(engine->relay_present.lock()->empty());
  EXPECT_TRUE(engine->key_mismatch_noted.lock()->empty());
}

// When saving the new key fails, nothing changes: the old stored key, the same keys handle, the
// same file bytes, the LAN records kept, no event and no announcement.
TEST(SetKey, FailedSaveChangesNothing) {
  TempDir dir;
  write_bytes(dir / "settings.json", R"({"SyncKey":"old-key-1234"})");
  Recorder rec;
  auto engine = engine_new(dir.path(), rec.callback());
  auto keys_before = engine_keys(*engine);
  ASSERT_TRUE(keys_before);
  engine->lan_seen.lock()->emplace("aa", LanSeen{engine->now(), {}});
  std::string file_before = read_bytes(dir / "settings.json");

  std::optional<testing::FailingFileWrites> full(std::in_place);
  Hooks hooks;
  auto r = set_key_blocking(*engine, "NEWK-EY99", hooks.get());
  full.reset();
  ASSERT_FALSE(r);
  // Where the settings go and the system's words, not the write's steps.
  EXPECT_TRUE(r.error().starts_with("Could not save the settings: they could not be written to " +
                                    shown_from_home(dir.path()) + " ("))
      << r.error();
  // The error must not name the failing step (such as "write "), only the folder and the system's
  // reason.
  EXPECT_EQ(r.error().find("write "), std::string::npos) << r.error();
  EXPECT_EQ(settings_snapshot(*engine).sync_key, "old-key-1234");
  EXPECT_EQ(engine_keys(*engine), keys_before);
  EXPECT_EQ(read_bytes(dir / "settings.json"), file_before);
  EXPECT_TRUE(engine->lan_seen.lock()->contains("aa"));
  EXPECT_EQ(rec.count<events::PeersChanged>(), 0);
  EXPECT_EQ(hooks.announced, 0);

  // A later save of any other change carries the old key, not the refused one.
  ASSERT_TRUE(update_settings(*engine, [](Settings& s) { s.onboarded = true; }));
  EXPECT_NE(read_bytes(dir / "settings.json").find("\"SyncKey\": \"old-key-1234\""),
            std::string::npos);
}

// Two threads set different keys at once, for three rounds. Whichever wins, the stored key, the
// keys in use and the key on disk must all come from the same call. ASSERT_TRUE inside a thread
// lambda returns only from that lambda.
TEST(SetKey, ConcurrentCallsLeaveStoredKeyAndKeysInUseTogether) {
  TempDir dir;
  auto engine = engine_new(dir.path(), {});
  const std::string a = "AAAA-BBBB-CCCC", b = "DDDD-EEEE-FFFF";
  const std::map<std::string, std::string> group_of = {{a, derive_keys(a).group},
                                                       {b, derive_keys(b).group}};
  for (int round = 0; round < 3; ++round) {
    std::thread ta([&] { ASSERT_TRUE(set_key_blocking(*engine, a)); });
    std::thread tb([&] { ASSERT_TRUE(set_key_blocking(*engine, b)); });
    ta.join();
    tb.join();
    std::string stored = settings_snapshot(*engine).sync_key;
    ASSERT_TRUE(group_of.contains(stored));
    EXPECT_EQ(engine_keys(*engine)->group, group_of.at(stored));
    auto on_disk = parse_settings(read_bytes(dir / "settings.json"), Settings{});
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->sync_key, stored);
  }
}

// Runs `body` on its own thread; a deadlock fails the test instead of hanging it.
void finishes_within(std::chrono::seconds limit, std::function<void()> body) {
  // The promise is shared with the detached thread, so it stays valid even when the wait gives up.
  // On timeout the process aborts, because a detached thread cannot be stopped; fflush pushes the
  // failure text out first.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([done, body = std::move(body)] {
    body();
    done->set_value();
  }).detach();
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock";
    std::fflush(nullptr);
    std::abort();
  }
}

// The callback calls back into the engine. history_add("first") raises a History event, which adds
// "nested"; forget_device raises one PeersChanged, counting 1 peer + 1 = 2 and adding "peers
// changed". That makes three History events. set_peers must raise no PeersChanged, or peers_seen
// would be higher.
TEST(Events, CallbackMayReenterEngine) {
  TempDir dir;
  std::shared_ptr<Engine> engine;
  std::atomic<int> peers_seen{0}, history_seen{0};
  engine = engine_new(dir.path(), [&](EngineEvent ev) {
    if (std::holds_alternative<events::PeersChanged>(ev)) {
      peers_seen += static_cast<int>(peers_snapshot(*engine).size()) + 1;
      history_add(*engine, "info", "peers changed");
    } else if (auto* h = std::get_if<events::History>(&ev)) {
      ++history_seen;
      (void)peers_snapshot(*engine);
      (void)settings_snapshot(*engine);
      if (h->entry.text == "first") history_add(*engine, "info", "nested");
    }
  });
  set_peers(*engine, {peer("p1")});
  finishes_within(10s, [&] {
    history_add(*engine, "info", "first");
    forget_device(*engine, "nobody");
  });
  EXPECT_EQ(peers_seen, 2);
  EXPECT_EQ(history_seen, 3);
  auto list = history_snapshot(*engine);
  // History is newest first. "first" is stored before its event is delivered, since "nested",
  // added from inside that event, is newer.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].text, "peers changed");
  EXPECT_EQ(list[1].text, "nested");
  EXPECT_EQ(list[2].text, "first");
}

// Four threads add ten entries each. All 40 events must arrive and all 40 entries must be in
// memory and in history.json, so no save running alongside another loses an entry.
TEST(Events, ConcurrentProducersAllDeliverAndLand) {
  TempDir dir;
  std::atomic<int> total{0};
  auto engine = engine_new(dir.path(), [&](EngineEvent) { ++total; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) history_add(*engine, "info", "t" + std::to_string(t));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, 40);
  EXPECT_EQ(history_snapshot(*engine).size(), 40u);
  auto on_disk = parse_history(read_bytes(dir / "history.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->size(), 40u);
}

// report_transfer maps a header to a Transfer event. A clip with mime "image/png" is an image,
// while "Image/png", no mime, or a bare "image" count as text, so the check is case-sensitive. A
// file stays a file whatever its mime. Direction and route become words, and bytes is the header's
// size.
TEST(Events, ReportTransferTable) {
  TempDir dir;
  Recorder rec;
  auto engine = engine_new(dir.path(), rec.callback());
  struct Case {
    const char* type;
    std::optional<std::string> mime;
    Direction direction;
    Route route;
    bool ok;
    std::string_view kind, dir, route_word;
  } cases[] = {
      {"clip", "image/png", Direction::Send, Route::Lan, true, "clipboard_image", "send", "lan"},
      {"clip", "Image/png", Direction::Receive, Route::Remote, false, "clipboard_text", "receive",
       "remote"},
      {"clip", std::nullopt, Direction::Send, Route::Remote, true, "clipboard_text", "send",
       "remote"},
      {"clip", "image", Direction::Send, Route::Lan, true, "clipboard_text", "send", "lan"},
      {"file", "image/png", Direction::Receive, Route::Lan, true, "file", "receive", "lan"},
  };
  std::uint64_t size = 1000;
  for (const auto& c : cases) {
    Header h;
    h.type = c.type;
    h.mime = c.mime;
    // Each case gets its own size, so the last recorded event is known to be this case's.
    h.size = ++size;
    report_transfer(*engine, h, c.direction, c.route, c.ok);
    auto transfers = rec.all<events::Transfer>();
    ASSERT_FALSE(transfers.empty());
    const events::Transfer* t = &transfers.back();
    EXPECT_EQ(t->kind, c.kind) << c.type;
    EXPECT_EQ(t->direction, c.dir);
    EXPECT_EQ(t->route, c.route_word);
    EXPECT_EQ(t->bytes, size);
    EXPECT_EQ(t->ok, c.ok);
  }
}

// A held keys handle is untouched by a key change: set_key_blocking installs a new Keys object,
// and the old one lives on while someone holds it.
TEST(EngineKeys, HandleOutlivesKeyChange) {
  TempDir dir;
  write_bytes(dir / "settings.json", R"({"SyncKey":"HOLD-THIS-KEY1"})");
  auto engine = engine_new(dir.path(), {});
  auto held = engine_keys(*engine);
  ASSERT_TRUE(held);
  const std::string group = held->group;
  ASSERT_TRUE(set_key_blocking(*engine, "NEXT-KEY2-ABCD"));
  EXPECT_EQ(held->group, group);
  EXPECT_NE(engine_keys(*engine)->group, group);
}

// While the settings.json found at start could not be read, no writer of the
// settings replaces it during the run, whichever way the change comes. Each
// change stays in memory.
TEST(KeptSettingsFile, NoWriterReplacesIt) {
  // The engine's text for a settings.json that existed at start but could not be read. upsert_peer
  // reports it bare; the commands that change a setting add the prefix below.
  const std::string kKept = "settings.json could not be read at start; not overwriting it";
  // What the commands that change a setting show.
  const std::string kShown = "Could not save the settings: " + kKept;
  const Keys keys = derive_keys("ABCD-EFGH-JKLM");
  struct Writer {
    const char* name;
    // The save error the writer hands its caller; nothing for a writer that
    // keeps it.
    std::optional<std::string> reports;
    // Runs the writer; the error text it reported, if any.
    std::function<std::optional<std::string>(Engine&)> run;
    std::function<bool(Engine&)> kept_in_memory;
  };
  // Each writer reaches the settings save by another path. update_settings and set_key_blocking
  // report kShown, upsert_peer reports the bare kKept in its error's text field, and forget_device
  // and discovery report nothing. For set_key_blocking, what stays in memory is the old state: no
  // key and no keys.
  const Writer writers[] = {
      {"update_settings", kShown,
       [](Engine& e) -> std::optional<std::string> {
         auto r = update_settings(e, [](Settings& st) { st.first_run_done = true; });
         return r ? std::nullopt : std::optional(r.error());
       },
       [](Engine& e) { return settings_snapshot(e).first_run_done; }},
      // The key cannot be set without being stored: memory keeps the old one.
      {"set_key_blocking", kShown,
       [](Engine& e) -> std::optional<std::string> {
         auto r = set_key_blocking(e, "WXYZ-WXYZ-WXYZ");
         return r ? std::nullopt : std::optional(r.error());
       },
       [](Engine& e) {
         return settings_snapshot(e).sync_key.empty() && engine_keys(e) == nullptr;
       }},
      {"forget_device", std::nullopt,
       [](Engine& e) -> std::optional<std::string> {
         // The peer is pushed straight into the locked settings, so no save is tried before
         // forget_device.
         e.settings.lock()->peers.push_back(Peer{"gone", "g", "linux", "", 0});
         forget_device(e, "gone");
         return std::nullopt;  // a forget reports no save error
       },
       [](Engine& e) { return !find_peer(e, "gone"); }},
      {"upsert_peer", kKept,
       [](Engine& e) -> std::optional<std::string> {
         auto r = upsert_peer(e, "relayed", "Relayed", "linux");
         return r ? std::nullopt : std::optional(r.error().text);
       },
       [](Engine& e) { return find_peer(e, "relayed").has_value(); }},
      {"discovery", std::nullopt,
       [&keys](Engine& e) -> std::optional<std::string> {
         *e.keys.write() = std::make_shared<const Keys>(keys);
         std::string wire;
         EXPECT_TRUE(
             serialize_hello(hello_new(keys, "hello", "lan-peer", "Desk", 47821, now_ms()), wire));
         // The hello is made with keys installed directly, which skips set_key_blocking's save.
         // Discovery must still pair the sender and report that nothing was saved.
         auto out = handle_discovery_datagram(e, as_bytes(wire),
                                              make_sockaddr(*parse_ipv4("10.1.2.3"), 40000));
         EXPECT_TRUE(out.paired);
         EXPECT_FALSE(out.saved);
         return std::nullopt;  // discovery ignores a failed save
       },
       [](Engine& e) { return find_peer(e, "lan-peer").has_value(); }},
  };
  for (const Writer& w : writers) {
    TempDir dir;
    // A link to itself: it cannot be opened, while a rename would quietly
    // replace it.
    fs::create_symlink("settings.json", dir / "settings.json");
    auto engine = engine_new(dir.path(), {});
    auto error = w.run(*engine);
    if (w.reports) {
      EXPECT_EQ(error, w.reports) << w.name;
    } else {
      EXPECT_FALSE(error.has_value()) << w.name;
    }
    // The link must still point at itself and no .tmp file may be left behind, so no writer
    // replaced it by renaming a temporary file over it.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "settings.json"))) << w.name;
    EXPECT_EQ(fs::read_symlink(dir / "settings.json"), "settings.json") << w.name;
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << w.name << " " << e.path();
    EXPECT_TRUE(w.kept_in_memory(*engine)) << w.name;
  }
}

// A FIFO in place of a store file is refused at once instead of waiting for a
// writer: the engine is built promptly, and the settings FIFO counts as a file
// that could not be read (so it is not replaced).
TEST(EngineNew, FifosInPlaceOfStoresDoNotHoldTheStart) {
  // Four FIFOs: three stores in the data folder, plus user-dirs.dirs, found through the
  // XDG_CONFIG_HOME set below.
  TempDir dir;
  fs::create_directories(dir / "config");
  const fs::path fifos[] = {dir / "settings.json", dir / "history.json", dir / "relay-seen.json",
                            dir / "config" / "user-dirs.dirs"};
  for (const fs::path& f : fifos) ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f;
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_config = old_config ? old_config : "";
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

  // engine_new runs on its own thread, so the 60 s wait can detect an open that blocks.
  auto started = std::async(std::launch::async, [&] { return engine_new(dir.path(), {}); });
  const bool prompt = started.wait_for(60s) == std::future_status::ready;
  // Should it wait on a FIFO, let each blocked open go on (a writer appears
  // and goes away at once) until it is done, so the failure does not hang.
  for (int round = 0; !prompt && round < 1200; ++round) {
    for (const fs::path& f : fifos) {
      // A non-blocking open of the write end succeeds only while a reader is waiting, and it
      // releases that reader. Closing at once gives the reader end of file. This is tried for at
      // most 1200 rounds of 50 ms.
      int w = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
    if (started.wait_for(50ms) == std::future_status::ready) break;
  }
  // get() comes before XDG_CONFIG_HOME is restored, so the start sees the test's config folder the
  // whole time.
  auto engine = started.get();
  if (old_config) {
    ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(prompt) << "engine_new waited on a FIFO";
  EXPECT_TRUE(history_snapshot(*engine).empty());
  EXPECT_TRUE(engine->replay.lock()->seen.empty());
  EXPECT_TRUE(looks_like_uuid(settings_snapshot(*engine).device_id));
  // A settings.json that is a FIFO counts as unreadable, so it stays a FIFO and any later save is
  // refused.
  EXPECT_TRUE(fs::is_fifo(dir / "settings.json"));
  EXPECT_FALSE(update_settings(*engine, [](Settings& st) { st.onboarded = true; }));
  EXPECT_TRUE(fs::is_fifo(dir / "settings.json"));
}

}  // namespace
}  // namespace brisvane
