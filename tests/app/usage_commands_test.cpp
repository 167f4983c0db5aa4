// The usage-data commands through the dispatcher, against the real usage
// data on a temporary data directory: the consent switch and its source
// check, and which names reach the event queue (only with consent).
#include "app/usage_commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "engine/api.hpp"
#include "fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace brisvane::desktop {
namespace {

using testing::Desktop;

struct Fixture {
  Desktop d;
  // A pool of one worker is enough, since these commands answer on the calling thread.
  WorkerPool pool{1};
  std::unique_ptr<Dispatcher> dispatcher;

  explicit Fixture(bool consent = false) {
    // Consent is written before start, so the running app loads it.
    if (consent) d.consent_on_file();
    d.start();
    dispatcher = std::make_unique<Dispatcher>(d.running->app, pool);
  }
  Analytics& analytics() { return *d.app().analytics; }

  // These commands run on the calling thread: the answer is there at once.
  std::string answer(std::string_view cmd, const Json& args) {
    std::optional<CommandAnswer> got;
    // The answer callback fills got. If invoke returned without calling it, the string "no answer"
    // shows that.
    EXPECT_TRUE(dispatcher->invoke(cmd, args, [&](CommandAnswer a) { got = std::move(a); }));
    if (!got) return "no answer";
    // A success is the result dumped as JSON, "null" for these commands, and an error carries an
    // "error: " prefix.
    if (*got) return (*got)->dump();
    return "error: " + got->error();
  }
  std::string file() { return brisvane::testing::read_bytes(d.data_dir() / "analytics.json"); }
};

TEST(UsageCommandsTest, SetAnalyticsTakesOnlyTheTwoSourcesExactly) {
  // Only the exact lowercase "settings" and "onboarding" are taken. Capitals, a trailing space,
  // the empty string and any other name are refused for both on and off.
  for (const char* source : {"Settings", "ONBOARDING", "", "settings ", "tray"}) {
    Fixture f;
    EXPECT_EQ(f.answer("set_analytics", {{"on", true}, {"source", source}}), "error: Unknown source.") << source;
    EXPECT_EQ(f.answer("set_analytics", {{"on", false}, {"source", source}}), "error: Unknown source.") << source;
    EXPECT_EQ(f.analytics().consent_state(), std::nullopt);
    // A refused call writes nothing, not even an empty file.
    EXPECT_FALSE(std::filesystem::exists(f.d.data_dir() / "analytics.json"));
  }
}

TEST(UsageCommandsTest, SetAnalyticsOnRecordsTheChoiceOffForgetsIt) {
  Fixture f;
  // Cleared so the check below shows that set_analytics woke the sender.
  f.analytics().lock()->wake = false;
  EXPECT_EQ(f.answer("set_analytics", {{"on", true}, {"source", "onboarding"}}), "null");
  EXPECT_EQ(f.analytics().consent_state(), std::optional<bool>(true));
  EXPECT_TRUE(f.analytics().lock()->wake);
  {
    Json file = Json::parse(f.file());
    EXPECT_EQ(file["consent"], true);
    EXPECT_EQ(file["consent_version"], 1);
    // The source of the opt-in is kept, and the first queued event records the consent change.
    EXPECT_EQ(file["pending_in"]["source"], "onboarding");
    ASSERT_EQ(file["queue"].size(), 1u);
    EXPECT_EQ(file["queue"][0]["name"], "consent_change");
    EXPECT_EQ(file["queue"][0]["props"], Json::parse(R"({"source":"onboarding","state":"in"})"));
  }
  EXPECT_EQ(f.answer("track_screen", {{"screen", "devices"}}), "null");

  f.analytics().lock()->wake = false;
  EXPECT_EQ(f.answer("set_analytics", {{"on", false}, {"source", "settings"}}), "null");
  EXPECT_EQ(f.analytics().consent_state(), std::optional<bool>(false));
  EXPECT_TRUE(f.analytics().lock()->wake);
  Json file = Json::parse(f.file());
  EXPECT_EQ(file["consent"], false);
  // Opting out drops everything queued, including the consent_change event above, and clears both
  // opted_in and pending_in.
  EXPECT_TRUE(file["queue"].empty());
  EXPECT_TRUE(file["opted_in"].is_null());
  EXPECT_TRUE(file["pending_in"].is_null());
}

TEST(UsageCommandsTest, ArgumentsAreCheckedBeforeAnythingIsRecorded) {
  Fixture f(true);
  (void)f.d.usage_events();
  // Wrong types, missing fields, an answer list that holds a number, and a missing question all
  // fail the argument check.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"set_analytics", {{"on", "yes"}, {"source", "settings"}}},
      {"set_analytics", {{"source", "settings"}}},
      {"track_screen", Json::object()},
      {"track_screen", {{"screen", 7}}},
      {"track_click", {{"screen", "devices"}}},
      {"track_click", {{"element", "send"}, {"screen", 7}}},
      {"track_answer", {{"question", "use"}, {"answer", "work"}}},
      {"track_answer", {{"question", "use"}, {"answer", {"work", 1}}}},
      {"track_answer", {{"answer", {"work"}}}},
  };
  for (const auto& [cmd, args] : calls) {
    const std::string got = f.answer(cmd, args);
    EXPECT_TRUE(got.starts_with("error: invalid args `")) << cmd << " " << args.dump() << ": " << got;
  }
  EXPECT_EQ(f.analytics().consent_state(), std::optional<bool>(true));
  EXPECT_TRUE(f.d.usage_events().empty());
}

TEST(UsageCommandsTest, TrackCommandsRecordWellFormedNamesOnly) {
  // A name of 64 characters is recorded and one of 65 is not.
  const std::string n64(64, 'a');
  const std::string n65(65, 'a');
  std::vector<Json> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("a" + std::to_string(i));
  std::vector<Json> twenty_one = twenty;
  twenty_one.push_back("b");
  struct Case {
    std::string cmd;
    Json args;
    std::string event;  // "name {props}"; empty: nothing recorded
  };
  // From these cases, a name is recorded when it is 1 to 64 characters of lowercase letters,
  // digits and underscores and does not start with a digit. A one-item answer is recorded as a
  // plain string and 2 to 20 items as a list. A null screen counts as absent. The keys element and
  // question become element_id and question_id.
  const std::vector<Case> cases = {
      {"track_screen", {{"screen", "devices"}}, R"(screen_view {"screen":"devices"})"},
      {"track_screen", {{"screen", n64}}, "screen_view {\"screen\":\"" + n64 + "\"}"},
      {"track_screen", {{"screen", "Devices"}}, ""},
      {"track_screen", {{"screen", ""}}, ""},
      {"track_screen", {{"screen", n65}}, ""},
      {"track_screen", {{"screen", "1devices"}}, ""},
      {"track_screen", {{"screen", "send-files"}}, ""},
      {"track_click", {{"element", "send_button"}}, R"(click {"element_id":"send_button"})"},
      {"track_click", {{"element", "send_button"}, {"screen", nullptr}}, R"(click {"element_id":"send_button"})"},
      {"track_click", {{"element", "send_button"}, {"screen", "devices"}},
       R"(click {"element_id":"send_button","screen":"devices"})"},
      {"track_click", {{"element", "send_button"}, {"screen", "Devices"}}, ""},
      {"track_click", {{"element", "Send"}, {"screen", "devices"}}, ""},
      {"track_answer", {{"question", "use"}, {"answer", {"work"}}}, R"(onboarding_answer {"answer":"work","question_id":"use"})"},
      {"track_answer", {{"question", "use"}, {"answer", {"work", "home"}}},
       R"(onboarding_answer {"answer":["work","home"],"question_id":"use"})"},
      {"track_answer", {{"question", "use"}, {"answer", twenty}},
       "onboarding_answer " + Json{{"answer", twenty}, {"question_id", "use"}}.dump()},
      {"track_answer", {{"question", "use"}, {"answer", twenty_one}}, ""},
      {"track_answer", {{"question", "use"}, {"answer", Json::array()}}, ""},
      {"track_answer", {{"question", "use"}, {"answer", {"work", "Home"}}}, ""},
      {"track_answer", {{"question", "Use"}, {"answer", {"work"}}}, ""},
  };
  Fixture f(true);
  (void)f.d.usage_events();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    // A refused name is not an error: the command still answers null and just records nothing.
    EXPECT_EQ(f.answer(c.cmd, c.args), "null");
    EXPECT_EQ(f.d.usage_events(), c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event});
  }
}

TEST(UsageCommandsTest, NothingIsKeptWithoutConsentAndEventsAreStampedWithTheSession) {
  Fixture f;
  EXPECT_EQ(f.answer("track_screen", {{"screen", "devices"}}), "null");
  EXPECT_EQ(f.answer("track_click", {{"element", "send"}}), "null");
  EXPECT_EQ(f.answer("track_answer", {{"question", "use"}, {"answer", {"work"}}}), "null");
  // Without consent the track commands still answer null, but nothing is queued.
  EXPECT_TRUE(f.analytics().lock()->stored.queue.empty());

  EXPECT_EQ(f.answer("set_analytics", {{"on", true}, {"source", "settings"}}), "null");
  EXPECT_EQ(f.answer("track_screen", {{"screen", "settings"}}), "null");
  {
    auto g = f.analytics().lock();
    // Two events: the consent change from set_analytics and this screen_view.
    ASSERT_EQ(g->stored.queue.size(), 2u);
    const Event& e = g->stored.queue[1];
    EXPECT_EQ(e.name, "screen_view");
    EXPECT_EQ(e.session_id, g->session_id);
    // Each event gets its own 36-character id, while both share the session's id.
    EXPECT_EQ(e.event_id.size(), 36u);
    EXPECT_NE(e.event_id, g->stored.queue[0].event_id);
  }

  EXPECT_EQ(f.answer("set_analytics", {{"on", false}, {"source", "settings"}}), "null");
  EXPECT_EQ(f.answer("track_screen", {{"screen", "devices"}}), "null");
  // After opting out, the queue is emptied and later tracking adds nothing.
  EXPECT_TRUE(f.analytics().lock()->stored.queue.empty());
}

TEST(UsageCommandsTest, DeviceForgottenComesFromTheCommandNotTheEngine) {
  Fixture f(true);
  ASSERT_TRUE(update_settings(*f.d.app().engine, [](Settings& s) { s.peers = {Peer{"p1", "A", "linux", "", 0}}; }));
  (void)f.d.usage_events();
  ASSERT_TRUE(forget_device(*f.d.app().engine, "p1"));
  // Forgetting through the engine directly records no usage event.
  EXPECT_TRUE(f.d.usage_events().empty());
  // The command answers null even though p1 is already gone, and it alone records feature_used.
  EXPECT_EQ(f.answer("forget", {{"id", "p1"}}), "null");
  EXPECT_EQ(f.d.usage_events(), (std::vector<std::string>{R"(feature_used {"feature":"device_forgotten"})"}));
}

}  // namespace
}  // namespace brisvane::desktop
