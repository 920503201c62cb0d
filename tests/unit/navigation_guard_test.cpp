#include <gtest/gtest.h>

#include <vector>

#include "link/ide_session/navigation_guard.hpp"

namespace talvo {
namespace {

struct RecordingOpener final : UrlOpener {
  std::vector<std::string> opened;
  bool result = true;
  bool open(const std::string& target) override {
    opened.push_back(target);
    return result;
  }
};

struct GuardCase {
  const char* url;
  bool navigates;
  const char* handed_to_browser;  // nullptr: nothing opened
};

TEST(NavigationGuard, DecidesByTheSchemeHostAndPathOnly) {
  const GuardCase cases[] = {
      {"https://talvo.test/ide", true, nullptr},
      {"https://talvo.test/desktop/connecter", false, "https://talvo.test/desktop/connecter"},
      {"https://talvo.test/desktop/connecter?code=a%20b&x=1#frag", false,
       "https://talvo.test/desktop/connecter?code=a%20b&x=1#frag"},
      {"https://TALVO.test:8443/desktop/connecter?x=1", false, "https://talvo.test:8443/desktop/connecter?x=1"},
      {"https://talvo.test:443/desktop/connecter", false, "https://talvo.test/desktop/connecter"},
      {"https://talvo.test/desktop/connecter/", true, nullptr},
      {"https://talvo.test/Desktop/connecter", true, nullptr},
      {"https://other.test/desktop/connecter", true, nullptr},
      {"https://eviltalvo.test/desktop/connecter", true, nullptr},
      {"https://talvo.test.evil.example/desktop/connecter", true, nullptr},
      {"https://talvo.test:8443/ide", true, nullptr},
      {"http://talvo.test/ide", false, nullptr},
      {"http://talvo.test/desktop/connecter", false, nullptr},
      {"http://example.com/", false, nullptr},
      {"about:blank", false, nullptr},
      {"data:text/html,hello", false, nullptr},
      {"file:///etc/passwd", false, nullptr},
      {"javascript:alert(1)", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << url.error();
    RecordingOpener opener;
    EXPECT_EQ(guard_navigation(*url, "talvo.test", opener), c.navigates);
    if (c.handed_to_browser) {
      ASSERT_EQ(opener.opened.size(), 1u);
      EXPECT_EQ(opener.opened[0], c.handed_to_browser);
    } else {
      EXPECT_TRUE(opener.opened.empty());
    }
  }
}

TEST(NavigationGuard, ABrowserThatCannotStartStillCancelsTheNavigation) {
  RecordingOpener opener;
  opener.result = false;
  EXPECT_FALSE(guard_navigation(*parse_url("https://talvo.test/desktop/connecter"), "talvo.test", opener));
  EXPECT_EQ(opener.opened.size(), 1u);
}

}  // namespace
}  // namespace talvo
