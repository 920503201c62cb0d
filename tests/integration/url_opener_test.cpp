#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/jobs.hpp"
#include "platform/url_opener.hpp"
#include "support/terminal_env.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// PATH and the fake opener's log for one test, put back at its end.
struct FakeOpenerPath {
  explicit FakeOpenerPath(const std::string& path) : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("TALVO_FAKE_OPEN_LOG", log.c_str(), 1);
  }
  ~FakeOpenerPath() {
    ::setenv("PATH", saved.c_str(), 1);
    ::unsetenv("TALVO_FAKE_OPEN_LOG");
  }
  std::vector<std::string> lines() const {
    for (int i = 0; i < 200 && !fs::exists(log); ++i) std::this_thread::sleep_for(10ms);
    std::istringstream in(testing::read_text(log));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string saved;
  testing::TempFolder temp;
  fs::path log = temp.path / "open.log";
};

TEST(XdgOpener, OneArgumentNoShellAndReapedWithoutBeingWaitedFor) {
  const fs::path fakes = fs::path(TALVO_SOURCE_DIR) / "tests" / "fixtures" / "opener";
  FakeOpenerPath env(fakes.string() + ":/usr/bin:/bin");
  const std::string document = (env.temp.path / "Mon rapport; $(touch piege) 'x'.docx").string();
  ASSERT_TRUE(platform::system_url_opener()->start(document));
  const auto lines = env.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "1");
  EXPECT_EQ(lines[2], document);
  // The opener outlives the call; once it ends, its own waiter reaps it: no zombie stays.
  EXPECT_TRUE(testing::gone_within(std::stoi(lines[0]), 5s));
  EXPECT_FALSE(fs::exists(env.temp.path / "piege"));
}

TEST(XdgOpener, MissingOpenerGivesTheSystemsText) {
  testing::TempFolder empty;
  FakeOpenerPath env(empty.path.string());
  const auto started = platform::system_url_opener()->start("/tmp/x.docx");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), platform::os_error_text(ENOENT));
  EXPECT_FALSE(platform::system_url_opener()->open("/tmp/x.docx"));
}

}  // namespace
}  // namespace talvo
