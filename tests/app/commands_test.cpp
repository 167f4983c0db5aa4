// The page's commands against a real engine on a temporary data directory
// (network side not started), with fakes for the dialogs, file manager,
// browser and autostart, and the real usage data with its consent on. Save failures are made by putting a
// folder where the store's temporary file must be written.
#include "app/commands.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.hpp"
#include "app/dispatcher.hpp"
#include "app/window_events.hpp"
#include "engine/api.hpp"
#include "fake_shell.hpp"
#include "lib/keys.hpp"
#include "lib/unique_fd.hpp"
#include "support/failing_writes.hpp"

namespace brisvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Desktop;

// A fake for the dialogs, file manager, privacy page, autostart and address probe. Each call is
// logged as text in `calls` under `m`, and `cv` wakes waiters when a held picker opens or is let
// go.
struct Native {
  std::mutex m;
  std::condition_variable cv;
  std::vector<fs::path> pick_answer;
  std::vector<std::string> calls;  // "pick files", "show <path> folder|file", "privacy", ...
  bool autostart_fails = false;
  bool probe_finds = false;
  // Held pickers stay open (as a person keeps a dialog open) until let go:
  // the n-th picker opened closes once `pickers_let_go` reaches n.
  bool hold_pickers = false;
  // `pickers_open` counts pickers currently waiting. `most_pickers_open` keeps the highest count
  // seen, which the one-picker-at-a-time test expects to stay at 1.
  int pickers_opened = 0;
  int pickers_let_go = 0;
  int pickers_open = 0;
  int most_pickers_open = 0;

  void note(std::string s) {
    std::lock_guard lk(m);
    calls.push_back(std::move(s));
  }
  // Returns the log and leaves it empty, so each check sees only the calls made since the previous
  // one.
  std::vector<std::string> taken() {
    std::lock_guard lk(m);
    return std::exchange(calls, {});
  }
};

// Builds a running app with its native seams routed to `native`, clears everything setup
// delivered, and then puts a Dispatcher over the app and a two-thread pool.
struct Fixture {
  Desktop d;
  Native native;
  WorkerPool pool{2};
  std::unique_ptr<Dispatcher> dispatcher;

  Fixture() {
    // Usage data on, so that recorded features can be seen in the queue.
    d.consent_on_file();
    SetupInput in = d.input();
    // The download-folder purpose is checked before `folder`, so such a pick is logged as "pick
    // download folder" whatever `folder` says.
    in.seams.pick = [this](bool folder, PickFor purpose) {
      native.note(purpose == PickFor::DownloadFolder ? "pick download folder"
                  : folder                           ? "pick folder"
                                                     : "pick files");
      std::unique_lock lk(native.m);
      if (native.hold_pickers) {
        const int n = ++native.pickers_opened;
        native.most_pickers_open = std::max(native.most_pickers_open, ++native.pickers_open);
        native.cv.notify_all();
        // The wait releases `m`, so the test can raise `pickers_let_go`. Picker n returns once
        // that count reaches n, then answers `pick_answer` like an unheld picker.
        native.cv.wait(lk, [&] { return native.pickers_let_go >= n; });
        --native.pickers_open;
      }
      return native.pick_answer;
    };
    in.seams.show_in_file_manager = [this](const fs::path& p, bool is_folder) {
      native.note("show " + p.string() + (is_folder ? " folder" : " file"));
    };
    in.seams.open_privacy_page = [this] { native.note("privacy"); };
    in.seams.set_autostart = [this](bool on) -> TextResult {
      native.note(on ? "autostart on" : "autostart off");
      if (native.autostart_fails) return std::unexpected("autostart entry not written");
      return {};
    };
    in.seams.probe_address = [this](Engine&, Ipv4 a) {
      native.note("probe " + format_ipv4(a));
      return native.probe_finds;
    };
    auto r = setup_app(std::move(in));
    if (!r) throw std::runtime_error(r.error().text);
    d.running = std::move(*r);
    // Setup's own page events and seam calls are thrown away, so every test starts with empty
    // logs.
    d.shell.drain();
    d.shell.delivered.clear();
    d.seams.taken();
    // The dispatcher is made last because it needs the running app that setup produced.
    dispatcher = std::make_unique<Dispatcher>(d.running->app, pool);
  }

  Engine& engine() { return *d.app().engine; }

  // The value's JSON text, or "error: " and the error text.
  std::string answer(const std::string& cmd, const Json& args = Json::object()) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<CommandAnswer> got;
    // "not handled" means the dispatcher refused the command name. Otherwise the helper waits up
    // to 60 s for the callback, and "no answer" means none came in that time.
    bool handled = dispatcher->invoke(cmd, args, [&](CommandAnswer a) {
      std::lock_guard lk(m);
      got = std::move(a);
      cv.notify_all();
    });
    if (!handled) return "not handled";
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return got.has_value(); }))
      return "no answer";
    // A value is dumped as compact JSON: a null answer reads "null", a string keeps its quotes and
    // a count reads as its digits.
    if (*got) return (*got)->dump();
    return "error: " + got->error();
  }

  std::string settings_file() {
    return brisvane::testing::read_bytes(d.data_dir() / "settings.json");
  }
  Json settings_json() { return Json::parse(settings_file()); }
  // Every later save of any store fails (as on a full disk) until the end
  // of the test.
  void break_stores() { broken.emplace(); }
  // Saves the key through the engine, waiting for the result, and fails the test if it was
  // refused.
  void set_key(std::string_view key) { ASSERT_TRUE(set_key_blocking(engine(), key)); }
  // The features recorded since the last call, in order.
  std::vector<std::string> features() {
    // Every event in the queue is removed, not only `feature_used` ones, so later calls and checks
    // see only newer events.
    std::vector<std::string> out;
    auto g = d.app().analytics->lock();
    for (const Event& e : g->stored.queue)
      if (e.name == "feature_used") out.push_back(e.props.at("feature").get<std::string>());
    g->stored.queue.clear();
    return out;
  }
  std::optional<brisvane::testing::FailingFileWrites> broken;  // last: restored first
};

// A paired device on 127.0.0.1 that accepts every stream without reading
// it, after running `on_stream` with the stream's number (1 for the first).
// A small file's stream is written whole before its sender waits for the
// answer, so what `on_stream` does comes before the sender's next file.
class AcceptingPeer {
 public:
  // Binds to port 0 on loopback so the system picks a free port, which `getsockname` reads back
  // into `port`. The pipe lets the destructor wake the blocking poll.
  explicit AcceptingPeer(std::function<void(int)> on_stream) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    int pipe_fds[2];
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0 ||
        ::pipe2(pipe_fds, O_CLOEXEC) != 0)
      throw std::runtime_error("no loopback listener");
    port = ntohs(sin.sin_port);
    stop_read_.reset(pipe_fds[0]);
    stop_write_.reset(pipe_fds[1]);
    thread_ = std::thread([this, on_stream = std::move(on_stream)] {
      std::vector<UniqueFd> held;  // open until the end: the answer must not be cut off
      for (;;) {
        pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        // The loop ends when the stop pipe shows any event (its write end was closed) or when poll
        // fails.
        if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return;
        UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) continue;
        on_stream(++streams);
        const std::uint8_t accepted = 0x01;
        (void)::send(c.get(), &accepted, 1, MSG_NOSIGNAL);
        held.push_back(std::move(c));
      }
    });
  }
  ~AcceptingPeer() {
    // Closing the write end makes the read end report end of file, which ends the thread's loop.
    // The join runs before the members close, so the listener stays open while the thread still
    // polls it.
    stop_write_.reset();
    thread_.join();
  }
  // History entries name this peer by its display name, as in "Sent b.txt (1 B) to Beta".
  Peer as_peer(std::string id) const { return Peer{std::move(id), "Beta", "linux", "127.0.0.1", port}; }

  std::uint16_t port = 0;
  std::atomic<int> streams{0};

 private:
  UniqueFd listener_, stop_read_, stop_write_;
  std::thread thread_;
};

// Builds the argument object of the "change" command: {"option": {"name": ..., "value": ...}}.
Json change(std::string_view name, Json value) {
  return {{"option", {{"name", name}, {"value", std::move(value)}}}};
}

TEST(CommandsTest, DeviceNameIsCleanedByCharactersThenTrimmed) {
  const std::string sixty_blanks(60, ' ');
  const std::string four_byte = "\xF0\x9F\x98\x80";  // U+1F600
  std::string sixty_wide;
  for (int i = 0; i < 60; ++i) sixty_wide += four_byte;
  struct Case {
    std::string typed;
    std::string stored;  // empty: refused
  };
  // The last case shows that controls are removed before the 60-character cut: 59 "a", a control,
  // "b", "c" becomes 59 "a" followed by "b".
  const std::vector<Case> cases = {
      {"  Bob  ", "Bob"},
      {"a\tb\nc", "abc"},
      {std::string(70, 'x'), std::string(60, 'x')},
      {"   ", ""},
      {"\t\n\x7F", ""},
      {"\xC2\x85"
       "Desk\xC2\x9F",
       "Desk"},                              // C1 controls U+0085, U+009F
      {sixty_blanks + "letters", ""},        // the cut comes before the trim
      {sixty_wide + "x", sixty_wide},        // characters, not bytes
      {"\xC2\xA0 Lab \xE2\x80\x83", "Lab"},  // NBSP and EM SPACE trimmed
      {std::string(59, 'a') + "\x01" + "bc", std::string(59, 'a') + "b"},
  };
  // One fixture serves every case, so a refused name must leave the name stored by the previous
  // case in place.
  Fixture f;
  for (const Case& c : cases) {
    const std::string before = settings_snapshot(f.engine()).device_name;
    const std::string got = f.answer("change", change("device_name", c.typed));
    if (c.stored.empty()) {
      EXPECT_EQ(got, "error: The name cannot be empty.") << c.typed;
      EXPECT_EQ(settings_snapshot(f.engine()).device_name, before);
    } else {
      EXPECT_EQ(got, "null") << c.typed;
      EXPECT_EQ(f.settings_json()["DeviceName"], c.stored) << c.typed;
    }
  }
}

TEST(CommandsTest, DeviceNameSaveFailureAnswersTheErrorAndKeepsTheNameInMemory) {
  Fixture f;
  f.break_stores();
  const std::string file_before = f.settings_file();
  // The store save fails, yet the engine keeps the new name and the file stays byte for byte as it
  // was.
  std::string got = f.answer("change", change("device_name", "Kitchen"));
  EXPECT_TRUE(got.starts_with("error: ")) << got;
  EXPECT_NE(got, "error: The name cannot be empty.");
  EXPECT_EQ(settings_snapshot(f.engine()).device_name, "Kitchen");
  EXPECT_EQ(f.settings_file(), file_before);
}

TEST(CommandsTest, SwitchesAreSavedWithTheirEffects) {
  struct Case {
    std::string option;
    std::string key;  // settings.json key
  };
  Fixture f;
  for (const Case& c : std::vector<Case>{{"auto_send_clipboard", "AutoSendClipboard"},
                                         {"auto_receive_clipboard", "AutoReceiveClipboard"},
                                         {"sync_images", "SyncImages"},
                                         {"explorer_menu", "ExplorerMenu"}}) {
    // False is written first and then true, so each switch shows both values in the file.
    // Explorer_menu alone is changed twice, which gives the count of 2 below.
    for (bool v : {false, true}) {
      EXPECT_EQ(f.answer("change", change(c.option, v)), "null");
      EXPECT_EQ(f.settings_json()[c.key], v) << c.option;
    }
  }
  // The file-manager menu is rewritten after each saved explorer_menu change
  // only, and not when the save failed.
  std::vector<std::string> calls = f.d.seams.taken();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "update_file_manager_menu"), 2);
  f.break_stores();
  EXPECT_TRUE(f.answer("change", change("explorer_menu", false)).starts_with("error: "));
  calls = f.d.seams.taken();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "update_file_manager_menu"), 0);
}

TEST(CommandsTest, PausedIsMemoryOnlyAndRefreshesTheTray) {
  Fixture f;
  const std::string file_before = f.settings_file();
  EXPECT_EQ(f.answer("change", change("paused", true)), "null");
  EXPECT_EQ(f.answer("change", change("paused", true)), "null");
  EXPECT_TRUE(f.d.app().paused.load());
  EXPECT_EQ(f.answer("change", change("paused", false)), "null");
  EXPECT_FALSE(f.d.app().paused.load());
  std::vector<std::string> calls = f.d.seams.taken();
  // Three changes give three tray refreshes, including the repeated true. Only the two changes to
  // true record "clipboard_paused".
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "refresh_tray"), 3);
  EXPECT_EQ(f.features(), (std::vector<std::string>{"clipboard_paused", "clipboard_paused"}));
  EXPECT_EQ(f.settings_file(), file_before);
}

TEST(CommandsTest, AutostartGoesToTheLogOnEntryAndAnswersItsError) {
  Fixture f;
  const std::string file_before = f.settings_file();
  EXPECT_EQ(f.answer("change", change("autostart", true)), "null");
  EXPECT_EQ(f.answer("change", change("autostart", false)), "null");
  f.native.autostart_fails = true;
  EXPECT_EQ(f.answer("change", change("autostart", true)), "error: autostart entry not written");
  EXPECT_EQ(f.native.taken(),
            (std::vector<std::string>{"autostart on", "autostart off", "autostart on"}));
  // Autostart goes through the seam only; settings.json is not touched, even when the seam fails.
  EXPECT_EQ(f.settings_file(), file_before);
}

TEST(CommandsTest, RemoteNeedsALongKeyToSwitchOn) {
  Fixture f;
  f.set_key("ABCD-EFGH-JKLM");
  // A 12-character key is too short for remote. Refusing to switch on writes no "UseRemote" key at
  // all, while switching off is saved whatever the key.
  EXPECT_EQ(f.answer("change", change("use_remote", true)),
            "error: Remote needs a longer sync key. Make a long key first.");
  EXPECT_FALSE(f.settings_json().contains("UseRemote"));
  EXPECT_EQ(f.answer("change", change("use_remote", false)), "null");
  EXPECT_EQ(f.settings_json()["UseRemote"], false);
  f.set_key(generate_long_sync_key());
  EXPECT_EQ(f.answer("change", change("use_remote", true)), "null");
  EXPECT_EQ(f.settings_json()["UseRemote"], true);
}

TEST(CommandsTest, NewKeysAreFreshLongKeysAndNotSaved) {
  Fixture f;
  // Seven groups of four capital letters or digits joined by hyphens, in quotes because the answer
  // is a JSON string. Both commands must match this same form.
  const std::regex form("\"([A-Z0-9]{4}-){6}[A-Z0-9]{4}\"");
  std::set<std::string> seen;
  for (const char* cmd : {"new_key", "new_key", "new_long_key", "new_long_key"}) {
    std::string key = f.answer(cmd);
    EXPECT_TRUE(std::regex_match(key, form)) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(settings_snapshot(f.engine()).sync_key, "");
}

TEST(CommandsTest, SetKeyRefusesShortKeysAndRecordsASavedOne) {
  Fixture f;
  // Seven characters are refused. "abcd-efgh" is accepted with eight letters, so the hyphen is not
  // counted.
  EXPECT_EQ(f.answer("set_key", {{"key", "ABCDEFG"}}), "error: Use at least 8 letters or digits.");
  EXPECT_EQ(settings_snapshot(f.engine()).sync_key, "");
  EXPECT_EQ(f.answer("set_key", {{"key", "abcd-efgh"}}), "null");
  EXPECT_EQ(f.settings_json()["SyncKey"], "abcd-efgh");
  EXPECT_EQ(f.features(), (std::vector<std::string>{"key_saved"}));
}

TEST(CommandsTest, AddAddressChecksBeforeItProbes) {
  Fixture f;
  const std::string bad = "error: Enter an IPv4 address like 192.168.1.20.";
  // Refused without a probe, key or not.
  for (const char* typed : {"192.168.1", "host.lan", "256.1.1.1", "1.2.3.4.5", "01.2.3.4", "", " ",
                            "1.2.3.4x", "192.168.001.020"}) {
    // Each malformed form is refused before the key check, so these give the format error even
    // though no key is set yet. Neither check probes.
    EXPECT_EQ(f.answer("add_address", {{"address", typed}}), bad) << typed;
  }
  EXPECT_EQ(f.answer("add_address", {{"address", "192.168.1.20"}}), "error: Set a sync key first.");
  EXPECT_TRUE(f.native.taken().empty());

  f.set_key("abcd-efgh");
  // Surrounding blanks, including a no-break space and a tab, are trimmed before the address is
  // probed, so both calls probe the same address.
  for (const char* typed : {" 192.168.1.20 ",
                            "\xC2\xA0"
                            "192.168.1.20\t"}) {
    EXPECT_EQ(f.answer("add_address", {{"address", typed}}),
              "error: No Brisvane with your sync key answered at 192.168.1.20.");
  }
  EXPECT_EQ(f.native.taken(),
            (std::vector<std::string>{"probe 192.168.1.20", "probe 192.168.1.20"}));
  f.native.probe_finds = true;
  // Discards features recorded so far, so only the successful add is checked next.
  f.features();
  EXPECT_EQ(f.answer("add_address", {{"address", "10.0.0.7"}}), "null");
  EXPECT_EQ(f.features(), (std::vector<std::string>{"device_added_by_ip"}));
}

TEST(CommandsTest, ForgetAnswersTheSaveErrorAndStillForgets) {
  Fixture f;
  ASSERT_TRUE(update_settings(f.engine(), [](Settings& s) {
    s.peers = {Peer{"dup", "A", "linux", "", 0}, Peer{"keep", "B", "linux", "", 0},
               Peer{"dup", "C", "linux", "", 0}};
  }));
  // Forgetting an unknown id answers null and still records "device_forgotten". Forgetting "dup"
  // removes both entries with that id and leaves one peer, so two calls give two features.
  EXPECT_EQ(f.answer("forget", {{"id", "nobody"}}), "null");
  EXPECT_EQ(f.answer("forget", {{"id", "dup"}}), "null");
  EXPECT_EQ(f.settings_json()["Peers"].size(), 1u);
  EXPECT_EQ(f.features(), (std::vector<std::string>{"device_forgotten", "device_forgotten"}));

  f.break_stores();
  std::string got = f.answer("forget", {{"id", "keep"}});
  EXPECT_TRUE(got.starts_with("error: ")) << got;
  // When the save fails, the peer is gone from memory while the file keeps it; the feature is
  // still recorded.
  EXPECT_TRUE(settings_snapshot(f.engine()).peers.empty());
  EXPECT_EQ(f.settings_json()["Peers"].size(), 1u);
  EXPECT_EQ(f.features(), (std::vector<std::string>{"device_forgotten"}));
}

TEST(CommandsTest, SendFilesAnswersACountOnlyWhenNothingFailed) {
  Fixture f;
  brisvane::testing::write_bytes(f.d.dir / "a.txt", "a");
  const std::string a = (f.d.dir / "a.txt").string();
  // Staging the file offers it, so the checks below reach the send and are not refused as
  // unoffered paths.
  handle_args(f.d.app(), {a}, f.d.dir.path());
  struct Case {
    std::function<void()> before;
    Json paths;
    std::string answer;
  };
  // The cases run in order, and the key set in the third stays set: no paths gives "0", no key
  // gives the key error, and the unknown peer "ghost" gives the pairing error.
  const std::vector<Case> cases = {
      {[] {}, Json::array(), "0"},
      {[] {}, Json::array({a}), "error: No sync key is set"},
      {[&] { f.set_key("abcd-efgh"); }, Json::array({a, a}),
       "error: That device is no longer paired"},
  };
  for (const Case& c : cases) {
    c.before();
    EXPECT_EQ(f.answer("send_files", {{"peer", "ghost"}, {"paths", c.paths}}), c.answer)
        << c.paths.dump();
  }
}

// The refusal text of a checked path, or "sendable".
std::string refusal_of(const std::expected<std::string, std::string>& checked) {
  // A checked path yields either the place it was found within or the refusal text; this folds
  // both into one string for comparison.
  return checked ? "sendable" : checked.error();
}

TEST(CommandsTest, OfferedPathsCoverThemselvesAndWhatAnOfferedFolderHolds) {
  brisvane::testing::TempDir dir;
  const fs::path t = dir.path();
  for (const char* name : {"pics/x.png", "pics/sub/y", "pics/deep/y", "secret/key", "a.txt"}) {
    fs::create_directories((t / name).parent_path());
    brisvane::testing::write_bytes(t / name, "x");
  }
  // "inside" points within pics, "out" points out of it, "linked" is a folder link at the root,
  // "key-link" is a file link, and "moved-link" is re-pointed after the offer.
  fs::create_directory_symlink("sub", t / "pics" / "inside");
  fs::create_directory_symlink("../secret", t / "pics" / "out");
  fs::create_directory_symlink("pics", t / "linked");
  fs::create_symlink("secret/key", t / "key-link");
  fs::create_symlink("pics/x.png", t / "moved-link");
  const std::string root = t.string();
  OfferedPaths offered;
  auto offer = [&](const std::string& path) {
    // Entries are keyed by their lexical path, so offering the same path again replaces the entry.
    OfferedPath entry = offered_path(path);
    offered.insert_or_assign(entry.lexical, entry);
  };
  // "/share/" does not exist, yet it is offered, and "@/share/doc" below is sendable through it.
  // The trailing slash does not stop it from covering paths beneath.
  for (const char* name : {"/pics", "/a.txt", "/share/", "/linked", "/key-link", "/moved-link"})
    offer(root + name);
  // Since they were offered: a link re-pointed, and a link that leads to
  // itself, so that nothing through it can be resolved.
  fs::remove(t / "moved-link");
  fs::create_symlink("secret/key", t / "moved-link");
  fs::create_symlink("loop", t / "pics" / "loop");
  using Refusal = std::string (*)(std::string_view);
  // A null refusal marks a sendable case. Refused cases hold the function that builds the expected
  // text from the full path.
  const Refusal sendable = nullptr;
  struct Case {
    std::string path;  // "@" stands for the temporary folder
    Refusal refused;
    std::string place = "";  // when sendable; "@" for the temporary folder, links resolved
  };
  // Places are compared with links resolved, and the temporary folder itself may be reached
  // through a link, so its resolved form is used.
  const std::string canonical_root = fs::canonical(t).string();
  const std::vector<Case> cases = {
      {"@/a.txt", sendable, "@/a.txt"},
      {"@/pics", sendable, "@/pics"},
      {"@/pics/", sendable, "@/pics"},
      {"@/pics/x.png", sendable, "@/pics"},
      {"@/pics/sub/../deep/y", sendable, "@/pics"},
      {"@/./a.txt", sendable, "@/a.txt"},
      {"@/share/doc", sendable, "@/share"},
      {"@/pics/../secret/key", not_offered_path_text},
      {"@/pics/..", not_offered_path_text},
      {"@/pictures.txt", not_offered_path_text},
      {"@/a.txt2", not_offered_path_text},
      {"@", not_offered_path_text},
      {"/", not_offered_path_text},
      // Links below an offered folder: followed, and only what stays
      // inside it is sendable.
      {"@/pics/inside/y", sendable, "@/pics"},
      {"@/pics/inside", sendable, "@/pics"},
      {"@/pics/out", not_offered_path_text},
      {"@/pics/out/key", not_offered_path_text},
      {"@/pics/out/../a.txt", not_offered_path_text},
      // An offered path that is itself a link, to a folder or a file.
      {"@/linked", sendable, "@/pics"},
      {"@/linked/x.png", sendable, "@/pics"},
      {"@/linked/out/key", not_offered_path_text},
      {"@/key-link", sendable, "@/secret/key"},
      // An offered link re-pointed since: it was offered, but not what it
      // leads to now.
      {"@/moved-link", leads_elsewhere_text},
      // Named inside an offered folder, but where it leads cannot be found.
      {"@/pics/loop", unreadable_path_text},
      {"@/pics/loop/x", unreadable_path_text},
  };
  for (const Case& c : cases) {
    const std::string path = c.path.starts_with("@") ? root + c.path.substr(1) : c.path;
    const auto got = check_offered_path(offered, path);
    if (c.refused) {
      EXPECT_EQ(refusal_of(got), c.refused(path));
      continue;
    }
    // Sendable, with the place it was found within (where the offered
    // entry that covers it led), for the send to open nothing outside it.
    EXPECT_EQ(refusal_of(got), "sendable") << path;
    if (got) {
      EXPECT_EQ(*got, c.place.starts_with("@") ? canonical_root + c.place.substr(1) : c.place) << path;
    }
  }
  // A relative path is never covered, even by an entry that is itself relative, and an empty path
  // is refused the same way.
  for (const char* path : {"pics/x.png", ""})
    EXPECT_EQ(refusal_of(check_offered_path(offered, path)), not_offered_path_text(path));
  OfferedPaths relative;
  relative.emplace("relative/folder", offered_path("relative/folder"));
  EXPECT_EQ(refusal_of(check_offered_path(relative, "relative/folder/x")),
            not_offered_path_text("relative/folder/x"));
}

TEST(CommandsTest, AnOfferedFolderSwappedForALinkReachesNoFurther) {
  // Every send names the unknown peer "ghost", so the pairing error shows that the path check
  // passed and that nothing was sent.
  Fixture f;
  f.set_key("abcd-efgh");
  const fs::path root = f.d.dir / "offered";
  fs::create_directories(f.d.dir / "secret");
  brisvane::testing::write_bytes(f.d.dir / "secret" / "key", "k");
  auto send = [&](const fs::path& path) {
    return f.answer("send_files", {{"peer", "ghost"}, {"paths", Json::array({path.string()})}});
  };
  // Picked, and staged from the command line.
  for (const char* name : {"picked", "staged"}) {
    SCOPED_TRACE(name);
    const fs::path folder = root / name;
    fs::create_directories(folder);
    brisvane::testing::write_bytes(folder / "a.txt", "a");
    if (std::string_view(name) == "picked") {
      f.native.pick_answer = {folder};
      f.answer("pick", {{"folder", true}});
    } else {
      handle_args(f.d.app(), {folder.string()}, f.d.dir.path());
    }
    EXPECT_EQ(send(folder / "a.txt"), "error: That device is no longer paired");
    // The offered folder is moved away and a link to "secret" takes its name, so the lexical path
    // still matches the offer.
    fs::rename(folder, root / (std::string(name) + "-moved"));
    fs::create_directory_symlink(f.d.dir / "secret", folder);
    EXPECT_EQ(send(folder / "key"), "error: " + not_offered_path_text((folder / "key").string()));
    // What was offered is still named so, but leads elsewhere now.
    EXPECT_EQ(send(folder), "error: " + leads_elsewhere_text(folder.string()));
  }
}

// Writes a new file and renames it over `path`, as editors save.
void save_as_an_editor_does(const fs::path& path, std::string_view content) {
  // The content goes to a new file that replaces the old one by rename, so the path names a
  // different file afterwards.
  brisvane::testing::write_bytes(path.native() + ".saving", content);
  fs::rename(path.native() + ".saving", path);
}

// "b.txt" of an offered folder changes after its path was checked: before
// the send collects it, or while "a.txt" is sent before it. A file saved
// again goes as it is then; a link that leads out of the folder does not.
TEST(CommandsTest, AFileSavedAgainBeforeItsTurnIsSentAsItIsThen) {
  // Each case gets its own folder and peer id, so offers and history entries from earlier cases
  // cannot match b.txt's path.
  Fixture f;
  f.set_key("abcd-efgh");
  fs::create_directories(f.d.dir / "secret");
  brisvane::testing::write_bytes(f.d.dir / "secret" / "key", "k");
  enum class When { AtCollection, AtItsTurn };
  struct Case {
    std::string name;
    When when;
    std::function<void(const fs::path& b)> change;
    std::string answer;   // "{b}" stands for b.txt's path
    int streams;
    std::string b_sent;   // the history entry of b.txt; empty: none
  };
  const std::string outside = "it now leads outside what was chosen to send";
  auto editor_save = [](const fs::path& b) { save_as_an_editor_does(b, "saved again"); };
  auto link_out = [&](const fs::path& b) {
    fs::remove(b);
    fs::create_symlink(f.d.dir / "secret" / "key", b);
  };
  auto link_in = [](const fs::path& b) {
    fs::remove(b);
    fs::create_symlink("a.txt", b);
  };
  const std::vector<Case> cases = {
      {"left alone", When::AtItsTurn, [](const fs::path&) {}, "2", 2, "Sent b.txt (1 B) to Beta"},
      {"saved by an editor before the send collects it", When::AtCollection, editor_save, "2", 2,
       "Sent b.txt (11 B) to Beta"},
      {"saved by an editor before its turn", When::AtItsTurn, editor_save, "2", 2,
       "Sent b.txt (11 B) to Beta"},
      {"edited in place before its turn", When::AtItsTurn,
       [](const fs::path& b) { brisvane::testing::write_bytes(b, "edited"); }, "2", 2,
       "Sent b.txt (6 B) to Beta"},
      {"a link to a file inside before its turn", When::AtItsTurn, link_in, "2", 2,
       "Sent b.txt (1 B) to Beta"},
      {"a link out of the folder before the send collects it", When::AtCollection, link_out,
       "error: {b}: " + outside, 1, ""},
      {"a link out of the folder before its turn", When::AtItsTurn, link_out,
       "error: b.txt: " + outside, 1, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path shared = f.d.dir / ("shared" + std::to_string(i));
    const fs::path b = shared / "b.txt";
    fs::create_directories(shared);
    brisvane::testing::write_bytes(shared / "a.txt", "a");
    brisvane::testing::write_bytes(b, "b");
    handle_args(f.d.app(), {shared.string()}, f.d.dir.path());
    AcceptingPeer beta([&](int stream) {
      // The change runs during the first stream, which carries a.txt, before b.txt's turn. Cases
      // that change earlier leave this callback doing nothing.
      if (stream == 1 && c.when == When::AtItsTurn) c.change(b);
    });
    const std::string id = "beta-" + std::to_string(i);
    ASSERT_TRUE(update_settings(f.engine(), [&](Settings& s) { s.peers.push_back(beta.as_peer(id)); }));
    const std::vector<fs::path> paths = {shared / "a.txt", b};
    std::string answer;
    if (c.when == When::AtItsTurn) {
      answer = f.answer("send_files", {{"peer", id}, {"paths", Json::array({paths[0].string(), b.string()})}});
    } else {
      // What the command does, with the change between its check and the
      // send that collects the files.
      std::vector<std::decay_t<decltype(*check_offered_path(*f.d.app().offered.lock(), b))>> checked;
      for (const fs::path& p : paths) {
        auto one = check_offered_path(*f.d.app().offered.lock(), p);
        ASSERT_TRUE(one) << one.error();
        checked.push_back(*one);
      }
      c.change(b);
      const FileSendReport report = send_files_to_peer(f.engine(), paths, id, checked);
      // The answer is formed as the command forms it: the first error when anything failed,
      // otherwise the count sent.
      answer = report.failed_count > 0 ? "error: " + report.first_error.value_or("")
                                       : std::to_string(report.sent_count);
    }
    std::string expected = c.answer;
    if (auto at = expected.find("{b}"); at != std::string::npos) expected.replace(at, 3, b.string());
    EXPECT_EQ(answer, expected);
    // When b.txt is refused, only a.txt's stream reaches the peer, so the count is 1 and no "sent"
    // entry exists for b.txt.
    EXPECT_EQ(beta.streams.load(), c.streams);
    std::vector<std::string> b_sent;
    for (const Entry& e : history_snapshot(f.engine()))
      if (e.kind == "sent" && e.path == b.string()) b_sent.push_back(e.text);
    EXPECT_EQ(b_sent, c.b_sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.b_sent});
  }
}

TEST(CommandsTest, SendFilesSendsOnlyWhatWasPickedDroppedOrStaged) {
  Fixture f;
  f.set_key("abcd-efgh");
  const fs::path root = f.d.dir / "offered";
  for (const char* name : {"picked/a.txt", "picked/folder/inside.txt", "dropped/b.txt", "staged/c.txt"}) {
    fs::create_directories((root / name).parent_path());
    brisvane::testing::write_bytes(root / name, "x");
  }
  auto at = [&](std::string_view name) { return (root / name).string(); };
  const std::string not_paired = "error: That device is no longer paired";
  auto send = [&](const std::string& path) {
    return f.answer("send_files", {{"peer", "ghost"}, {"paths", Json::array({path})}});
  };
  const std::string secret = (f.d.data_dir() / "settings.json").string();
  // The app's own settings file was never offered, so it is refused.
  EXPECT_EQ(send(secret), "error: " + not_offered_path_text(secret));
  // A file that exists but was not yet picked is refused too.
  EXPECT_EQ(send(at("picked/a.txt")), "error: " + not_offered_path_text(at("picked/a.txt")));

  // Picked.
  f.native.pick_answer = {at("picked/a.txt"), at("picked/folder")};
  // A file pick that returns both a file and a folder offers both, including everything under the
  // folder.
  f.answer("pick", {{"folder", false}});
  EXPECT_EQ(send(at("picked/a.txt")), not_paired);
  EXPECT_EQ(send(at("picked/folder/inside.txt")), not_paired);
  // Dropped: the page still gets the drop.
  f.d.shell.drain();
  f.d.shell.delivered.clear();
  OrderedJson drop;
  drop["paths"] = OrderedJson::array({at("dropped/b.txt")});
  // A drop offers its paths and is also forwarded to the page unchanged as one "drag-drop"
  // message.
  on_shell_event(f.d.app(), "drag-drop", drop);
  f.d.shell.drain();
  std::vector<Json> messages = f.d.shell.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["name"], "drag-drop");
  EXPECT_EQ(messages[0]["payload"]["paths"], Json::array({at("dropped/b.txt")}));
  EXPECT_EQ(send(at("dropped/b.txt")), not_paired);
  // Staged from the command line, also after the page cleared the list.
  handle_args(f.d.app(), {at("staged/c.txt")}, f.d.dir.path());
  EXPECT_EQ(send(at("staged/c.txt")), not_paired);
  // Clearing the staged list does not withdraw the offer, so the file stays sendable.
  EXPECT_EQ(f.answer("clear_staged"), "null");
  EXPECT_EQ(send(at("staged/c.txt")), not_paired);

  // One path never offered refuses the whole call: nothing is sent.
  EXPECT_EQ(f.answer("send_files", {{"peer", "ghost"}, {"paths", Json::array({at("picked/a.txt"), secret})}}),
            "error: " + not_offered_path_text(secret));
  // Climbing out of a picked folder with ".." is refused after the path is normalised.
  const std::string up = at("picked/folder/../../../data/settings.json");
  EXPECT_EQ(send(up), "error: " + not_offered_path_text(up));
  // Other events from the shell offer nothing.
  on_shell_event(f.d.app(), "drag-enter", OrderedJson(nullptr));
  EXPECT_EQ(send(secret), "error: " + not_offered_path_text(secret));
}

TEST(CommandsTest, PickAnswersLocalUtf8PathsAndNamesTheOnesItLeavesOut) {
  Fixture f;
  EXPECT_EQ(f.answer("pick", {{"folder", false}}), "[]");
  f.native.pick_answer = {"/tmp/a b.txt", "/tmp/\xC3\xA9t\xC3\xA9.png"};
  EXPECT_EQ(f.answer("pick", {{"folder", false}}),
            Json::array({"/tmp/a b.txt", "/tmp/\xC3\xA9t\xC3\xA9.png"}).dump());
  // A folder pick answers only the first path the picker returned, even though the fake returned
  // two.
  EXPECT_EQ(f.answer("pick", {{"folder", true}}), Json::array({"/tmp/a b.txt"}).dump());
  const std::string bad_text =
      "\"bad\xEF\xBF\xBDname\" has a name that is not valid UTF-8; Brisvane cannot use it.";
  // Only the item that is not UTF-8 is left out; history names it.
  f.native.pick_answer = {"/tmp/fine", "/tmp/bad\xFFname", "/tmp/also fine"};
  EXPECT_EQ(f.answer("pick", {{"folder", false}}), Json::array({"/tmp/fine", "/tmp/also fine"}).dump());
  std::vector<Entry> history = history_snapshot(f.engine());
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0].kind, "error");
  EXPECT_EQ(history[0].text, bad_text);
  // When nothing is left, the answer says why.
  f.native.pick_answer = {"/tmp/bad\xFFname"};
  EXPECT_EQ(f.answer("pick", {{"folder", false}}), "error: " + bad_text);
  EXPECT_EQ(f.native.taken(), (std::vector<std::string>{"pick files", "pick files", "pick folder",
                                                        "pick files", "pick files"}));
  // Picking fills the answer only; it never adds to the staged list.
  EXPECT_TRUE(f.d.app().staged.lock()->empty());
}

TEST(CommandsTest, NamesThatAreNotUtf8LeftOutOfAPickMakeOneHistoryEntry) {
  struct Case {
    std::vector<fs::path> picked;
    std::string answer;
    std::string entry;  // the one new history entry; empty: none
  };
  const std::string fine = Json::array({"/tmp/fine"}).dump();
  // At most three names are listed. Six paths with five bad names give three names plus "and 2
  // more", while the fine path is still answered.
  const std::vector<Case> cases = {
      {{"/tmp/fine", "/tmp/a\xFF"}, fine,
       "\"a\xEF\xBF\xBD\" has a name that is not valid UTF-8; Brisvane cannot use it."},
      {{"/tmp/a\xFF", "/tmp/fine", "/tmp/b\xFE", "/tmp/c\xC3"}, fine,
       "3 items were left out because their names are not valid UTF-8: \"a\xEF\xBF\xBD\", "
       "\"b\xEF\xBF\xBD\", \"c\xEF\xBF\xBD\"."},
      {{"/tmp/a\xFF", "/tmp/b\xFF", "/tmp/c\xFF", "/tmp/d\xFF", "/tmp/fine", "/tmp/e\xFF"}, fine,
       "5 items were left out because their names are not valid UTF-8: \"a\xEF\xBF\xBD\", "
       "\"b\xEF\xBF\xBD\", \"c\xEF\xBF\xBD\" and 2 more."},
      // Nothing left: the answer says why, and the history stays as it was.
      {{"/tmp/a\xFF", "/tmp/b\xFF"},
       "error: 2 items were left out because their names are not valid UTF-8: \"a\xEF\xBF\xBD\", "
       "\"b\xEF\xBF\xBD\".",
       ""},
  };
  Fixture f;
  for (const Case& c : cases) {
    const std::size_t before = history_snapshot(f.engine()).size();
    f.native.pick_answer = c.picked;
    EXPECT_EQ(f.answer("pick", {{"folder", false}}), c.answer);
    std::vector<Entry> history = history_snapshot(f.engine());
    // One pick adds at most one entry however many names were left out, and none when the answer
    // is an error.
    ASSERT_EQ(history.size(), before + (c.entry.empty() ? 0 : 1)) << c.answer;
    if (c.entry.empty()) continue;
    EXPECT_EQ(history[0].kind, "error");
    EXPECT_EQ(history[0].text, c.entry);
  }
}

TEST(CommandsTest, OnePickerIsOpenAtATimeAndTheNextWaitsForItToClose) {
  Fixture f;
  f.native.hold_pickers = true;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> answers;
  auto call = [&](const std::string& cmd, const Json& args) {
    // The callback records only the command name, in the order answers arrive.
    ASSERT_TRUE(f.dispatcher->invoke(cmd, args, [&, cmd](CommandAnswer) {
      std::lock_guard lk(m);
      answers.push_back(cmd);
      cv.notify_all();
    }));
  };
  call("pick", {{"folder", false}});
  call("choose_download_folder", Json::object());
  call("pick", {{"folder", true}});
  auto opened = [&](int n) {
    std::unique_lock lk(f.native.m);
    return f.native.cv.wait_for(lk, std::chrono::seconds(60), [&] { return f.native.pickers_opened >= n; });
  };
  auto let_go = [&](int n) {
    std::lock_guard lk(f.native.m);
    f.native.pickers_let_go = n;
    f.native.cv.notify_all();
  };
  auto answered = [&](std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return answers.size() >= n; });
  };
  // For each step: wait for picker n to open, check that the next one has not opened yet, let it
  // go, then wait for its answer. With two pool threads, this shows the next picker waits for the
  // open one to close.
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(opened(n));
    {
      std::lock_guard lk(f.native.m);
      EXPECT_EQ(f.native.pickers_opened, n);
    }
    let_go(n);
    ASSERT_TRUE(answered(static_cast<std::size_t>(n)));
  }
  EXPECT_EQ(f.native.most_pickers_open, 1);
  EXPECT_EQ(answers, (std::vector<std::string>{"pick", "choose_download_folder", "pick"}));
  EXPECT_EQ(f.native.taken(),
            (std::vector<std::string>{"pick files", "pick download folder", "pick folder"}));
}

TEST(CommandsTest, ClearStagedEmptiesTheList) {
  Fixture f;
  // Clearing an empty list answers null like any other clear.
  EXPECT_EQ(f.answer("clear_staged"), "null");
  *f.d.app().staged.lock() = {"/a", "/b", "/a"};
  EXPECT_EQ(f.answer("clear_staged"), "null");
  EXPECT_TRUE(f.d.app().staged.lock()->empty());
}

TEST(CommandsTest, ChooseDownloadFolderSavesOnlyAUsablePath) {
  Fixture f;
  const std::string original = settings_snapshot(f.engine()).download_folder;
  // A cancelled pick returns no paths; it answers null and saves nothing.
  EXPECT_EQ(f.answer("choose_download_folder"), "null");  // cancelled
  f.native.pick_answer = {"/srv/in\xFF"};
  EXPECT_EQ(f.answer("choose_download_folder"),
            "error: The chosen folder has a name that is not valid UTF-8; Brisvane cannot use it.");
  EXPECT_EQ(settings_snapshot(f.engine()).download_folder, original);
  EXPECT_EQ(f.settings_json()["DownloadFolder"], original);

  f.native.pick_answer = {"/srv/Über ablage"};
  // A valid name is saved and answered as a quoted JSON string, and the folder is not created.
  EXPECT_EQ(f.answer("choose_download_folder"), "\"/srv/Über ablage\"");
  EXPECT_EQ(f.settings_json()["DownloadFolder"], "/srv/Über ablage");
  EXPECT_FALSE(fs::exists("/srv/Über ablage"));

  f.break_stores();
  f.native.pick_answer = {"/srv/other"};
  EXPECT_TRUE(f.answer("choose_download_folder").starts_with("error: "));
  // A failed save answers an error, yet the engine keeps the new folder while the file keeps the
  // previous one.
  EXPECT_EQ(settings_snapshot(f.engine()).download_folder, "/srv/other");
  EXPECT_EQ(f.settings_json()["DownloadFolder"], "/srv/Über ablage");
  // All four calls opened the download-folder picker, including the cancelled one.
  EXPECT_EQ(f.native.taken(), std::vector<std::string>(4, "pick download folder"));
}

TEST(CommandsTest, RevealShowsOnlyExistingHistoryPaths) {
  Fixture f;
  // The name holds "#", "%" and "?", which must reach the file manager unchanged.
  const fs::path file = f.d.dir / "got #1 100%?.txt";
  const fs::path folder = f.d.dir / "album";
  const fs::path gone = f.d.dir / "gone.txt";
  brisvane::testing::write_bytes(file, "x");
  brisvane::testing::write_bytes(gone, "x");
  fs::create_directories(folder);
  const fs::path stray = f.d.dir / "stray.txt";
  brisvane::testing::write_bytes(stray, "x");
  history_add(f.engine(), "received", "file", file);
  history_add(f.engine(), "received", "folder", folder);
  history_add(f.engine(), "received", "gone", gone);
  fs::remove(gone);

  // Every call answers null. Only history paths that still exist are shown: "gone" was removed and
  // "stray" was never in history.
  for (const fs::path& p : {file, folder, gone, stray})
    EXPECT_EQ(f.answer("reveal", {{"path", p.string()}}), "null");
  // The file's path with a trailing slash is not shown, because it no longer matches the history
  // entry.
  EXPECT_EQ(f.answer("reveal", {{"path", file.string() + "/"}}), "null");
  EXPECT_EQ(f.native.taken(), (std::vector<std::string>{"show " + file.string() + " file",
                                                        "show " + folder.string() + " folder"}));
}

TEST(CommandsTest, OpenDownloadsCreatesTheFolderAndShowsIt) {
  Fixture f;
  const fs::path folder = f.d.dir / "deep" / "Downloads";
  // The folder does not exist yet, and neither does its parent.
  ASSERT_TRUE(
      update_settings(f.engine(), [&](Settings& s) { s.download_folder = folder.string(); }));
  EXPECT_EQ(f.answer("open_downloads"), "null");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(f.native.taken(), (std::vector<std::string>{"show " + folder.string() + " folder"}));
}

TEST(CommandsTest, PagesFirewallAndOnboarding) {
  Fixture f;
  // The firewall command answers this error here.
  EXPECT_EQ(f.answer("fix_firewall"), "error: The firewall rule was not added.");
  EXPECT_EQ(f.answer("open_page", {{"page", "privacy"}}), "null");
  EXPECT_EQ(f.answer("open_page", {{"page", "Privacy"}}), "null");
  EXPECT_EQ(f.answer("open_page", {{"page", "https://example.invalid/"}}), "null");
  // Only the exact name "privacy" opens the page. A different case or a link is ignored, but still
  // answers null.
  EXPECT_EQ(f.native.taken(), (std::vector<std::string>{"privacy"}));

  EXPECT_EQ(f.settings_json()["Onboarded"], false);
  EXPECT_EQ(f.answer("finish_onboarding"), "null");
  EXPECT_EQ(f.settings_json()["Onboarded"], true);
  // Onboarding is reset so the failing call has something to change; the engine still sets it in
  // memory when the save fails.
  ASSERT_TRUE(update_settings(f.engine(), [](Settings& s) { s.onboarded = false; }));
  f.break_stores();
  EXPECT_TRUE(f.answer("finish_onboarding").starts_with("error: "));
  EXPECT_TRUE(settings_snapshot(f.engine()).onboarded);
}

TEST(CommandsTest, ClearHistoryWritesAnEmptyListOrAnswersWhyNot) {
  Fixture f;
  history_add(f.engine(), "info", "one");
  history_add(f.engine(), "info", "two");
  f.d.shell.drain();
  f.d.shell.delivered.clear();
  EXPECT_EQ(f.answer("clear_history"), "null");
  EXPECT_EQ(brisvane::testing::read_bytes(f.d.data_dir() / "history.json"), "[]");
  EXPECT_TRUE(history_snapshot(f.engine()).empty());
  f.d.shell.drain();
  // Clearing sends the page no event.
  EXPECT_TRUE(f.d.shell.delivered.empty());

  history_add(f.engine(), "info", "three");
  f.break_stores();
  EXPECT_TRUE(f.answer("clear_history").starts_with("error: "));
  // When the save fails, history is cleared in memory while the file keeps its old entries.
  EXPECT_TRUE(history_snapshot(f.engine()).empty());
  EXPECT_NE(brisvane::testing::read_bytes(f.d.data_dir() / "history.json"), "[]");
}

}  // namespace
}  // namespace brisvane::desktop
