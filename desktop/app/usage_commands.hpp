// The page's usage-data commands: the consent switch and the screens,
// clicks and first-run answers the page reports. Only names that pass the
// usage-data token rule ever reach the event queue; anything else is dropped
// without the page noticing, and nothing is kept while the consent is off.
#pragma once

#include <string_view>

#include "app/app.hpp"
#include "app/page_channel.hpp"
#include "lib/json.hpp"

namespace brisvane::desktop {

inline constexpr std::string_view kUnknownSourceText = "Unknown source.";
// At most this many answers to one first-run question are recorded.
inline constexpr std::size_t kMaxAnswers = 20;

// `on` (bool), `source` ("onboarding" or "settings", exactly): turns usage
// data on or off; "Unknown source." for any other source, nothing changed.
CommandAnswer cmd_set_analytics(App& app, const Json& args);
// `screen`: "screen_view" {"screen"}.
CommandAnswer cmd_track_screen(App& app, const Json& args);
// `element`, `screen` (missing or null: none): "click" {"element_id",
// "screen" when given}.
CommandAnswer cmd_track_click(App& app, const Json& args);
// `question`, `answer` (1 to 20 texts): "onboarding_answer" {"question_id",
// "answer": the text itself for one answer, the list for several}.
CommandAnswer cmd_track_answer(App& app, const Json& args);

}  // namespace brisvane::desktop
