// Which pages the window shows and who may call the commands.
#include "app/origin.h"

#include <gtest/gtest.h>

#include <string>

namespace movelta {
namespace {

TEST(Origin, TheWindowShowsTheAppsPageOnlyAndWebLinksGoToTheBrowser) {
  struct Case {
    std::string url;
    Navigation verdict;
  } cases[] = {
      {"movelta://localhost/index.html", Navigation::Allow},
      {"movelta://localhost/", Navigation::Allow},
      {"movelta://localhost", Navigation::Allow},
      {"movelta://localhost/index.html#viewer", Navigation::Allow},
      {"movelta://localhost.evil.example/index.html", Navigation::Refuse},
      {"movelta://localhost:8080/index.html", Navigation::Refuse},
      {"movelta://other/index.html", Navigation::Refuse},
      {"https://smpl-x.is.tue.mpg.de", Navigation::OpenInBrowser},
      {"http://127.0.0.1:8288/", Navigation::OpenInBrowser},
      {"file:///etc/passwd", Navigation::Refuse},
      {"data:text/html,<script>fetch('/ipc/read_artifact')</script>", Navigation::Refuse},
      {"javascript:alert(1)", Navigation::Refuse},
      {"about:blank", Navigation::Refuse},
      {"", Navigation::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_verdict(c.url), c.verdict) << c.url;
}

// Both values have to pass. A missing origin is accepted only while the page is the app's, and the
// app's origin does not help a page from elsewhere.
TEST(Origin, CommandsAnswerTheAppsPageOnly) {
  struct Case {
    // Empty here means the request named no origin. That differs from the text "null", which is
    // refused even on the app's page.
    std::optional<std::string_view> origin;
    std::string page;
    bool allowed;
  } cases[] = {
      {std::nullopt, "movelta://localhost/index.html", true},  // the app's page, as WebKit sends it
      {"movelta://localhost", "movelta://localhost/index.html", true},
      {"http://127.0.0.1:5173", "movelta://localhost/index.html", false},
      {"null", "movelta://localhost/index.html", false},
      {"", "movelta://localhost/index.html", false},
      {std::nullopt, "http://evil.example/", false},
      {"movelta://localhost", "http://evil.example/", false},
      {"movelta://localhost.evil", "movelta://localhost.evil/index.html", false},
      {std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, so the origin and page are printed to
    // tell which row failed.
    EXPECT_EQ(command_allowed(c.origin, c.page), c.allowed) << c.origin.value_or("(no Origin)") << " " << c.page;
  }
}

}  // namespace
}  // namespace movelta
