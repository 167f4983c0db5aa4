// The pages' one content security policy, as a copy opened in the browser
// gets it.
#include <gtest/gtest.h>

#include "shell/app_scheme.hpp"

namespace brisvane::shell {
namespace {

// Counts matches that may overlap, because each search resumes one character past the last match:
// "aaa" holds "aa" twice.
std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ContentPolicy, ACopyCarriesExactlyTheProgramsPolicy) {
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                           std::string(kContentSecurityPolicy) + "\">";
  struct Case {
    const char* name;
    std::string page;
    std::string want;
  };
  // The expected pages show the placement: the policy goes right after "<head>" behind a newline.
  // An existing policy tag is cut out while the newlines around it stay. A page without a head
  // gets the tag prepended with no newline.
  const std::vector<Case> cases = {
      {"a head", "<html><head><title>t</title></head></html>",
       "<html><head>\n" + meta + "<title>t</title></head></html>"},
      {"a policy of its own is replaced",
       "<html><head>\n<meta http-equiv=\"Content-Security-Policy\" content=\"default-src *\">\n<title>t</title></head>",
       "<html><head>\n" + meta + "\n\n<title>t</title></head>"},
      {"no head", "<p>x</p>", meta + "<p>x</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = with_content_security_policy(c.page);
    EXPECT_EQ(got, c.want);
    // A single mention proves the page's own policy was removed and no second tag was added.
    EXPECT_EQ(count_of(got, "Content-Security-Policy"), 1u);
  }
  // Strict where it matters: scripts only from the program, nothing fetched,
  // framed or submitted.
  for (std::string_view rule : {"default-src 'none'", "script-src 'self';", "connect-src 'none'",
                                "frame-src 'none'", "object-src 'none'", "form-action 'none'"}) {
    EXPECT_NE(kContentSecurityPolicy.find(rule), std::string_view::npos) << rule;
  }
  EXPECT_EQ(kContentSecurityPolicy.find("unsafe-eval"), std::string_view::npos);
  // Exactly one script-src directive, so the 'self' rule checked above is the only script rule.
  EXPECT_EQ(count_of(std::string(kContentSecurityPolicy), "script-src"), 1u);
}

}  // namespace
}  // namespace brisvane::shell
