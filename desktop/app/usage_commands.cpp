// The usage-data commands. They answer null whatever happens to the usage
// data; only a consent source the page should never send is an error.
#include "app/usage_commands.hpp"

#include <string>

#include "analytics/contract.hpp"
#include "analytics/recording.hpp"

namespace brisvane::desktop {

// An unknown source is the only error these commands answer, and it is refused before consent
// changes in either direction.
CommandAnswer cmd_set_analytics(App& app, const Json& args) {
  const bool on = args.at("on").get<bool>();
  const std::string& source = args.at("source").get_ref<const std::string&>();
  if (source != usage::kSourceOnboarding && source != usage::kSourceSettings)
    return std::unexpected(std::string(kUnknownSourceText));
  if (on)
    app.analytics->opt_in(source);
  else
    app.analytics->opt_out(source);
  return OrderedJson(nullptr);
}

CommandAnswer cmd_track_screen(App& app, const Json& args) {
  const std::string& screen = args.at("screen").get_ref<const std::string&>();
  // A screen name that fails the token check is dropped without recording anything, and the answer
  // is still null.
  if (is_analytics_token(screen)) {
    Json props = Json::object();
    props[usage::kPropScreen] = screen;
    app.analytics->record(usage::kEventScreenView, std::move(props));
  }
  return OrderedJson(nullptr);
}

CommandAnswer cmd_track_click(App& app, const Json& args) {
  const std::string& element = args.at("element").get_ref<const std::string&>();
  // A screen that is missing or not a string counts as absent, so the click is recorded without
  // it.
  auto screen = args.find("screen");
  const bool has_screen = screen != args.end() && screen->is_string();
  if (!is_analytics_token(element)) return OrderedJson(nullptr);
  // A string screen that fails the token check drops the whole click, not just the screen.
  if (has_screen && !is_analytics_token(screen->get_ref<const std::string&>())) return OrderedJson(nullptr);
  Json props = Json::object();
  props[usage::kPropElementId] = element;
  if (has_screen) props[usage::kPropScreen] = *screen;
  app.analytics->record(usage::kEventClick, std::move(props));
  return OrderedJson(nullptr);
}

CommandAnswer cmd_track_answer(App& app, const Json& args) {
  const std::string& question = args.at("question").get_ref<const std::string&>();
  const Json& answers = args.at("answer");
  // The answer list must hold between 1 and kMaxAnswers entries, and a single bad entry drops the
  // whole event.
  if (!is_analytics_token(question) || answers.empty() || answers.size() > kMaxAnswers)
    return OrderedJson(nullptr);
  for (const Json& a : answers)
    if (!is_analytics_token(a.get_ref<const std::string&>())) return OrderedJson(nullptr);
  Json props = Json::object();
  props[usage::kPropQuestionId] = question;
  // A lone answer is recorded as a plain value and several as the array, so ["a"] becomes "a"
  // while ["a","b"] stays ["a","b"].
  props[usage::kPropAnswer] = answers.size() == 1 ? answers.front() : answers;
  app.analytics->record(usage::kEventOnboardingAnswer, std::move(props));
  return OrderedJson(nullptr);
}

}  // namespace brisvane::desktop
