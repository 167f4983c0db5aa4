// The command table, argument errors, one answer per call, and the order of
// answers and events on the page's one channel.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "app/dispatcher.hpp"
#include "engine/api.hpp"
#include "fake_shell.hpp"

namespace brisvane::desktop {
namespace {

using testing::Desktop;

// Builds a desktop through Desktop::start, then drains and clears what setup sent to the page, so
// each test sees only the messages its own calls cause. The dispatcher is made last because it
// needs the running app. It gets this two-worker pool and a command table, which is the real one
// unless a test passes its own.
struct Fixture {
  Desktop d;
  // Only two workers. ShortCommandsAnswerWhileTransfersAndPickersBlock holds five long bodies at
  // once and still expects short commands to be answered, which relies on the long ones not
  // holding these workers.
  WorkerPool pool{2};
  std::unique_ptr<Dispatcher> dispatcher;

  explicit Fixture(const std::vector<CommandRow>& table = command_table()) {
    d.start();
    d.shell.drain();
    // Without this, startup messages would show up in the first call() result.
    d.shell.delivered.clear();
    dispatcher = std::make_unique<Dispatcher>(d.running->app, pool, table);
  }

  // Sends one page call and returns the page messages that follow it, once
  // `expected` of them were queued.
  std::vector<Json> call(const std::string& text, std::size_t expected = 1) {
    // The call is made as the page load now shown, so its answer is delivered and not dropped.
    dispatcher->handle_page_message(text, d.shell.shown_page);
    // Answers come back as jobs posted to the shell's queue, from whichever thread ran the body.
    // This is an EXPECT rather than an ASSERT, so on timeout the test still drains and reports
    // whatever did arrive.
    EXPECT_TRUE(d.shell.wait_for_queued(expected));
    // Runs the queued jobs on the test thread, as the UI thread would; only then do messages land
    // in delivered.
    d.shell.drain();
    std::vector<Json> out = d.shell.messages();
    // Clearing keeps each call's result free of the messages from earlier calls.
    d.shell.delivered.clear();
    return out;
  }

  // The answer to {"id":1,"cmd":cmd,"args":args}: the value, or the error text
  // prefixed with "error: ".
  std::string answer(const std::string& cmd, const Json& args) {
    Json m;
    m["id"] = 1;
    m["cmd"] = cmd;
    m["args"] = args;
    std::vector<Json> messages = call(m.dump());
    // Any other shape, such as two messages, an event or a different id, is returned as "bad: "
    // followed by every message, so a failed comparison shows what actually came.
    if (messages.size() != 1 || messages[0]["kind"] != "answer" || messages[0]["id"] != 1) return "bad: " + Json(messages).dump();
    // The value is dumped as JSON: a string value "7" comes back as "\"7\"", and a null value as
    // "null".
    if (messages[0]["ok"] == true) return messages[0]["value"].dump();
    return "error: " + messages[0]["error"].get<std::string>();
  }
};

TEST(DispatcherTest, TableHoldsExactlyThePageCommands) {
  std::set<std::string> names;
  // A set is used so the comparison ignores order. Because a set also folds duplicates, the size
  // check below is what catches a name listed twice: 23 distinct names but 24 rows would still
  // pass the set check.
  for (const CommandRow& row : command_table()) names.insert(std::string(row.name));
  EXPECT_EQ(names, (std::set<std::string>{"snapshot", "change", "set_key", "new_key", "new_long_key", "add_address",
                                          "forget", "send_clip", "send_files", "pick", "clear_staged", "copy_held",
                                          "choose_download_folder", "open_downloads", "reveal", "fix_firewall",
                                          "open_page", "finish_onboarding", "clear_history", "set_analytics",
                                          "track_screen", "track_click", "track_answer"}));
  EXPECT_EQ(command_table().size(), 23u);
  std::set<std::string> pool;
  std::set<std::string> transfers;
  std::set<std::string> picker;
  for (const CommandRow& row : command_table()) {
    // Rows with any other runs_on value fall into none of the three sets, so each set must match
    // exactly and no other command may be moved off its thread.
    if (row.runs_on == RunsOn::BlockingPool) pool.insert(std::string(row.name));
    if (row.runs_on == RunsOn::Transfers) transfers.insert(std::string(row.name));
    if (row.runs_on == RunsOn::Picker) picker.insert(std::string(row.name));
  }
  EXPECT_EQ(pool, (std::set<std::string>{"set_key", "add_address", "send_clip", "copy_held"}));
  EXPECT_EQ(transfers, (std::set<std::string>{"send_files"}));
  EXPECT_EQ(picker, (std::set<std::string>{"pick", "choose_download_folder"}));
}

TEST(DispatcherTest, NamesMatchExactly) {
  Fixture f;
  // Each name differs from "snapshot" only slightly. The length-10 string keeps an embedded NUL
  // followed by "x", so a lookup that stopped at the NUL would wrongly find "snapshot". "snap"
  // would match a lookup by prefix.
  for (const std::string& name : std::vector<std::string>{"Snapshot", "snapshot ", " snapshot", "", std::string("snapshot\0x", 10), "snap"}) {
    int answers = 0;
    // For an unknown name, invoke returns false and never calls the answer callback.
    EXPECT_FALSE(f.dispatcher->invoke(name, Json::object(), [&](CommandAnswer) { ++answers; })) << name;
    EXPECT_EQ(answers, 0);
  }
  // Through the page path, an unknown name still gets exactly one answer: an error that names the
  // command as the page sent it.
  EXPECT_EQ(f.answer("Snapshot", Json::object()), "error: command Snapshot not found");
}

TEST(DispatcherTest, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    std::string cmd;
    Json args;
    std::string answer;
  };
  // Each error names the key in backticks and the command, then the detail. For an array the
  // detail names the bad element's type; for an unknown variant it lists every allowed name. In
  // the change cases the option's name picks the type of value whatever the key order:
  // "device_name" with true fails as not a string. The last four cases pass the argument check and
  // run the real body.
  const std::vector<Case> cases = {
      {"set_analytics", {{"on", true}},
       "error: invalid args `source` for command `set_analytics`: command set_analytics missing required key source"},
      {"set_analytics", Json::object(),
       "error: invalid args `on` for command `set_analytics`: command set_analytics missing required key on"},
      {"pick", {{"folder", "yes"}},
       "error: invalid args `folder` for command `pick`: invalid type: string \"yes\", expected a boolean"},
      {"send_files", {{"peer", "p"}, {"paths", Json::array({"a", 1})}},
       "error: invalid args `paths` for command `send_files`: invalid type: integer `1`, expected a string"},
      {"send_files", {{"peer", "p"}, {"paths", "a"}},
       "error: invalid args `paths` for command `send_files`: invalid type: string \"a\", expected a sequence"},
      {"forget", {{"id", nullptr}}, "error: invalid args `id` for command `forget`: invalid type: null, expected a string"},
      {"track_click", {{"element", "a"}, {"screen", 5}},
       "error: invalid args `screen` for command `track_click`: invalid type: integer `5`, expected a string"},
      {"change", {{"option", {{"name", "nope"}, {"value", true}}}},
       "error: invalid args `option` for command `change`: unknown variant `nope`, expected one of `device_name`, "
       "`auto_send_clipboard`, `auto_receive_clipboard`, `sync_images`, `explorer_menu`, `autostart`, `paused`, "
       "`use_remote`"},
      {"change", {{"option", {{"name", "paused"}, {"value", "yes"}}}},
       "error: invalid args `option` for command `change`: invalid type: string \"yes\", expected a boolean"},
      {"change", {{"option", {{"value", true}, {"name", "device_name"}}}},
       "error: invalid args `option` for command `change`: invalid type: boolean `true`, expected a string"},
      {"change", {{"option", {{"name", "paused"}}}},
       "error: invalid args `option` for command `change`: missing field `value`"},
      // Optional arguments may be missing or null; these commands then run.
      {"send_clip", Json::object(), "error: No devices online."},
      {"send_clip", {{"peer", nullptr}}, "error: No devices online."},
      {"track_click", {{"element", "a"}}, "null"},
      {"change", {{"option", {{"value", " Bob "}, {"name", "device_name"}}}}, "null"},
  };
  // All cases share one fixture. answer() clears delivered each time, so the cases do not see each
  // other's messages, although state such as the device name changed by the last case persists.
  Fixture f;
  for (const Case& c : cases) EXPECT_EQ(f.answer(c.cmd, c.args), c.answer) << c.cmd << " " << c.args.dump();
}

TEST(DispatcherTest, EveryCallIsAnsweredExactlyOnceAlsoWhenItsJobThrows) {
  // A body that throws on the calling thread, one that throws on the pool, and one that succeeds
  // on the pool while declaring n as text.
  const std::vector<CommandRow> table = {
      {"throws_here", {}, RunsOn::CallingThread, [](App&, const Json&) -> CommandAnswer { throw std::runtime_error("boom"); }},
      {"throws_there", {}, RunsOn::BlockingPool, [](App&, const Json&) -> CommandAnswer { throw std::runtime_error("bang"); }},
      {"works_there", {{"n", ArgType::Text}}, RunsOn::BlockingPool,
       [](App&, const Json& args) -> CommandAnswer { return OrderedJson(args["n"].get<std::string>()); }},
  };
  Fixture f(table);
  // An exception becomes an error answer of the form "command <name> failed: <what>", on either
  // thread.
  EXPECT_EQ(f.answer("throws_here", Json::object()), "error: command throws_here failed: boom");
  EXPECT_EQ(f.answer("throws_there", Json::object()), "error: command throws_there failed: bang");
  EXPECT_EQ(f.answer("works_there", {{"n", "7"}}), "\"7\"");
  // The argument check runs before the body, so a wrong type is answered as an error without the
  // body running.
  EXPECT_EQ(f.answer("works_there", {{"n", 7}}),
            "error: invalid args `n` for command `works_there`: invalid type: integer `7`, expected a string");
  // Nothing more arrives later.
  EXPECT_FALSE(f.d.shell.wait_for_queued(1, std::chrono::seconds(1)));
}

TEST(DispatcherTest, AnswerNeverOvertakesAnEventSentBeforeIt) {
  // Each command adds a history entry (an event to the page) and then
  // answers: the page must get the event first, whichever thread ran it.
  auto adds_history = [](App& app, const Json&) -> CommandAnswer {
    history_add(*app.engine, "info", "first");
    return OrderedJson(1);
  };
  const std::vector<CommandRow> table = {
      {"here", {}, RunsOn::CallingThread, adds_history},
      {"there", {}, RunsOn::BlockingPool, adds_history},
  };
  Fixture f(table);
  // The same check is made for the calling-thread command and for the pool command.
  for (const char* cmd : {"here", "there"}) {
    // Two queued jobs are awaited, the event and the answer. The text built here is
    // {"id":5,"cmd":"here","args":{}}.
    std::vector<Json> messages = f.call(std::string(R"({"id":5,"cmd":")") + cmd + R"(","args":{}})", 2);
    ASSERT_EQ(messages.size(), 2u) << cmd;
    EXPECT_EQ(messages[0]["kind"], "event");
    EXPECT_EQ(messages[0]["name"], "history");
    // The whole answer is compared: kind, the caller's id 5, ok, and the value 1.
    EXPECT_EQ(messages[1], Json::parse(R"({"kind":"answer","id":5,"ok":true,"value":1})"));
  }
}

TEST(DispatcherTest, PageMessagesWithoutACallIdAreDropped) {
  Fixture f;
  // None of these texts carries a usable call id: an empty text, a non-object, no id, a negative
  // id, a string id, and an id key given twice. Each is expected to produce no message at all.
  for (const char* text : {"", "[]", "{\"cmd\":\"snapshot\"}", "{\"id\":-1,\"cmd\":\"snapshot\"}",
                           "{\"id\":\"1\",\"cmd\":\"snapshot\"}", "{\"id\":1,\"id\":2,\"cmd\":\"snapshot\"}"}) {
    // handle_page_message is called directly rather than call(), which would wait for a queued
    // answer that never comes.
    f.dispatcher->handle_page_message(text, f.d.shell.shown_page);
    f.d.shell.drain();
    EXPECT_TRUE(f.d.shell.delivered.empty()) << text;
  }
  // A call without "cmd" or "args" is still answered.
  EXPECT_EQ(f.call(R"({"id":9})")[0], Json::parse(R"({"kind":"answer","id":9,"ok":false,"error":"command  not found"})"));
}

// Bodies that wait until the test lets the call with their "n" through.
struct Gate {
  // m guards both sets. The one cv serves both directions: pass waits for its name to be opened,
  // and wait_waiting waits for the waiting count to grow.
  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> open;
  std::set<std::string> waiting;

  // Holds whichever thread runs the body until let_through(n) has been called, then answers with n
  // as a string value. If let_through came first, the body passes at once.
  CommandAnswer pass(const std::string& n) {
    std::unique_lock lk(m);
    waiting.insert(n);
    // Wakes wait_waiting so it sees the new count.
    cv.notify_all();
    cv.wait(lk, [&] { return open.contains(n); });
    return OrderedJson(n);
  }
  void let_through(const std::string& n) {
    std::lock_guard lk(m);
    open.insert(n);
    cv.notify_all();
  }
  // Counts distinct names, since waiting is a set: two bodies with the same n count as one.
  // Returns false after 60 seconds rather than hanging the test.
  bool wait_waiting(std::size_t count) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return waiting.size() >= count; });
  }
};

TEST(DispatcherTest, AnAnswerReachesOnlyThePageLoadThatCalled) {
  auto gate = std::make_shared<Gate>();
  const std::vector<CommandRow> table = {
      {"slow", {{"n", ArgType::Text}}, RunsOn::BlockingPool,
       [gate](App&, const Json& args) { return gate->pass(args["n"].get<std::string>()); }},
  };
  Fixture f(table);
  // The first page calls, then its window is closed and opened again: the
  // new page numbers its calls from 1 as well.
  f.dispatcher->handle_page_message(R"({"id":1,"cmd":"slow","args":{"n":"old"}})", 1);
  // The old body must be inside the gate before the shown page changes, so it is certain to have
  // started under page load 1.
  ASSERT_TRUE(gate->wait_waiting(1));
  f.d.shell.shown_page = 2;
  f.dispatcher->handle_page_message(R"({"id":1,"cmd":"slow","args":{"n":"new"}})", 2);
  // Both calls, each with id 1, are now held at the same time.
  ASSERT_TRUE(gate->wait_waiting(2));

  // The old answer is queued, but the shell drops it because page load 1 is no longer shown; it
  // lands in dropped instead.
  gate->let_through("old");
  ASSERT_TRUE(f.d.shell.wait_for_queued(1));
  f.d.shell.drain();
  EXPECT_TRUE(f.d.shell.delivered.empty()) << f.d.shell.delivered[0];
  ASSERT_EQ(f.d.shell.dropped.size(), 1u);
  EXPECT_EQ(Json::parse(f.d.shell.dropped[0])["value"], "old");

  // The new call's answer reaches page load 2 with its own id 1.
  gate->let_through("new");
  ASSERT_TRUE(f.d.shell.wait_for_queued(1));
  f.d.shell.drain();
  ASSERT_EQ(f.d.shell.messages().size(), 1u);
  EXPECT_EQ(f.d.shell.messages()[0], Json::parse(R"({"kind":"answer","id":1,"ok":true,"value":"new"})"));
  // Events still reach the page shown now.
  f.d.app().page.emit("staged", OrderedJson(nullptr));
  // delivered was not cleared after the answer, so the count of 2 is that answer plus the "staged"
  // event.
  f.d.shell.drain();
  EXPECT_EQ(f.d.shell.messages().size(), 2u);
}

TEST(DispatcherTest, ShortCommandsAnswerWhileTransfersAndPickersBlock) {
  // The real table, with the bodies of the long commands held open as a
  // transfer or an open dialog would hold them.
  auto gate = std::make_shared<Gate>();
  // A copy of the real table in which only the three long commands get gated bodies; every other
  // row keeps its real body.
  std::vector<CommandRow> table = command_table();
  for (CommandRow& row : table) {
    if (row.name == "send_files" || row.name == "pick" || row.name == "choose_download_folder")
      row.body = [gate, name = std::string(row.name)](App&, const Json& args) {
        // The gate key is the command name plus n, which defaults to 0. The four sends become
        // "send_files0" to "send_files3", and the pick call, which has no n, becomes "pick0".
        return gate->pass(name + std::to_string(args.value("n", 0)));
      };
  }
  Fixture f(table);
  struct Long {
    std::string cmd;
    Json args;
  };
  std::vector<Long> held;
  for (int i = 0; i < 4; ++i) held.push_back({"send_files", {{"peer", "p"}, {"paths", Json::array({"/x"})}, {"n", i}}});
  held.push_back({"pick", {{"folder", false}}});
  auto finished = std::make_shared<Gate>();
  for (const Long& l : held) {
    // Each answer adds the current count as a new name: "0", then "1", and so on. This makes
    // finished->waiting count answers, not names.
    ASSERT_TRUE(f.dispatcher->invoke(l.cmd, l.args, [finished](CommandAnswer) {
      std::lock_guard lk(finished->m);
      finished->waiting.insert(std::to_string(finished->waiting.size()));
      finished->cv.notify_all();
    }));
  }
  // All five long bodies must be inside the gate before any short command is sent.
  ASSERT_TRUE(gate->wait_waiting(held.size()));

  struct Short {
    std::string cmd;
    Json args;
    std::string answer;
  };
  // Three commands the table test places on the blocking pool, with the answers their real bodies
  // give on this fresh desktop.
  const std::vector<Short> shorts = {
      {"send_clip", Json::object(), "error: No devices online."},
      {"copy_held", Json::object(), "null"},
      {"set_key", {{"key", "abc"}}, "error: Use at least 8 letters or digits."},
  };
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    std::optional<CommandAnswer> got;
  };
  for (const Short& s : shorts) {
    // Each call gets its own Waiter, shared with the callback, so that an answer arriving after
    // the wait has given up still writes into a live object.
    auto w = std::make_shared<Waiter>();
    ASSERT_TRUE(f.dispatcher->invoke(s.cmd, s.args, [w](CommandAnswer a) {
      std::lock_guard lk(w->m);
      w->got = std::move(a);
      w->cv.notify_all();
    }));
    std::unique_lock lk(w->m);
    // Generous: the answer needs no worker that a long command holds, so it
    // comes as soon as the machine runs it.
    EXPECT_TRUE(w->cv.wait_for(lk, std::chrono::seconds(60), [&] { return w->got.has_value(); })) << s.cmd;
    if (!w->got) break;  // the workers are taken: the long ones are let through below
    // A CommandAnswer tests true when it holds a value. Values are dumped and errors are prefixed
    // with "error: ", matching the answer() format.
    EXPECT_EQ(*w->got ? (*w->got)->dump() : "error: " + w->got->error(), s.answer) << s.cmd;
  }
  // Releases all five long bodies; finished must then count five answers.
  for (int i = 0; i < 4; ++i) gate->let_through("send_files" + std::to_string(i));
  gate->let_through("pick0");
  EXPECT_TRUE(finished->wait_waiting(held.size()));
}

// The real table, with the send_files body held open as a transfer to a slow
// device holds it, and every answer noted in order.
struct HeldSends {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::mutex m;
  std::condition_variable cv;
  // Answers in the order their callbacks ran, guarded by m together with answered_at_start.
  std::vector<std::string> answers;
  // For each body that started: the answers given before it started.
  std::map<std::string, std::size_t> answered_at_start;

  std::vector<CommandRow> table() {
    std::vector<CommandRow> rows = command_table();
    for (CommandRow& row : rows) {
      if (row.name != "send_files") continue;
      // The body captures this. In the test, held is declared before the Fixture, so it is
      // destroyed after the dispatcher.
      row.body = [this](App&, const Json& args) {
        const std::string n = args["paths"][0].get<std::string>();
        {
          std::lock_guard lk(m);
          // Taken before the body blocks: a body that starts only after another send has been
          // answered records 1 or more.
          answered_at_start[n] = answers.size();
        }
        return gate->pass(n);
      };
    }
    return rows;
  }
  void send(Dispatcher& dispatcher, const std::string& n) {
    ASSERT_TRUE(dispatcher.invoke("send_files", {{"peer", "p"}, {"paths", Json::array({n})}},
                                  [this, n](CommandAnswer) {
                                    std::lock_guard lk(m);
                                    answers.push_back(n);
                                    cv.notify_all();
                                  }));
  }
  bool wait_answers(std::size_t count) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return answers.size() >= count; });
  }
};

TEST(DispatcherTest, AtMostEightSendsRunAtOnceAndTheNinthWaitsForOneToEnd) {
  HeldSends held;
  const std::vector<CommandRow> table = held.table();
  Fixture f(table);
  // The counts used below, eight running and the ninth held back, depend on this limit.
  ASSERT_EQ(kSendsAtOnce, 8u);
  for (int i = 0; i < 9; ++i) held.send(*f.dispatcher, "/send" + std::to_string(i));
  // Eight bodies are in the gate, and /send8 has not started.
  ASSERT_TRUE(held.gate->wait_waiting(8));
  {
    std::lock_guard lk(held.gate->m);
    EXPECT_FALSE(held.gate->waiting.contains("/send8"));
  }
  // One of the eight ends: the ninth starts in its place, after its answer.
  held.gate->let_through("/send8");
  held.gate->let_through("/send3");
  ASSERT_TRUE(held.gate->wait_waiting(9));
  ASSERT_TRUE(held.wait_answers(2));
  {
    std::lock_guard lk(held.m);
    // /send3 is answered before /send8, and /send8 recorded 1 answer at its start. This shows the
    // ninth send started only after /send3's answer had been given.
    EXPECT_EQ(held.answers, (std::vector<std::string>{"/send3", "/send8"}));
    EXPECT_EQ(held.answered_at_start["/send8"], 1u);
  }
  for (int i : {0, 1, 2, 4, 5, 6, 7}) held.gate->let_through("/send" + std::to_string(i));
  // The seven still held are released; all nine must be answered.
  EXPECT_TRUE(held.wait_answers(9));
}

}  // namespace
}  // namespace brisvane::desktop
