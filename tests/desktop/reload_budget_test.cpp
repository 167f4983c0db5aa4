// How often the window loads its page again after the page's process ended,
// on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "shell/gtk_shell.hpp"

namespace brisvane::shell {
namespace {

using std::chrono::seconds;

TEST(ReloadBudget, ThreeReloadsWithinAMinuteThenNoneUntilTheOldestIsAMinuteOld) {
  struct Case {
    const char* what;
    std::vector<int> ends;  // seconds at which the process ended
    std::vector<bool> reloaded;
  };
  const Case cases[] = {
      {"three at once, the fourth refused", {0, 0, 0, 0}, {true, true, true, false}},
      {"the fourth within the minute of the first", {0, 20, 40, 59}, {true, true, true, false}},
      {"the fourth a minute after the first", {0, 20, 40, 60}, {true, true, true, true}},
      {"a refused end is not counted", {0, 1, 2, 3, 30, 60, 61}, {true, true, true, false, false, true, true}},
      {"refused until the minute has passed", {0, 1, 2, 50, 61, 62}, {true, true, true, false, true, true}},
      {"a calm process reloads every time", {0, 61, 122, 183, 244}, {true, true, true, true, true}},
  };
  const auto start = ReloadBudget::Clock::time_point{} + std::chrono::hours(1);
  for (const Case& c : cases) {
    ReloadBudget budget;
    std::vector<bool> got;
    for (int s : c.ends) got.push_back(budget.take(start + seconds(s)));
    EXPECT_EQ(got, c.reloaded) << c.what;
  }
}

}  // namespace
}  // namespace brisvane::shell
