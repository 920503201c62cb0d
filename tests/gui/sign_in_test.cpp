// The real program signs in against a loopback https service, reports its status every second, and
// after "Tout autoriser sur ce PC" reports the whole-PC mission.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fake_service.hpp"
#include "support/signed_in_service.hpp"
#include "support/gui_harness.hpp"
#include "util/json.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeService;
using testing::GuiPortSlot;
using testing::GuiProgram;
using testing::run;
using testing::wait_until;


TEST(SignIn, SignsInReportsStatusAndGrantsTheWholePcFromTheMenu) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under Xvfb)";
  const fs::path trust = TALVO_GUI_TRUST_DIR;
  const fs::path artifacts = TALVO_ARTIFACTS_DIR;
  GuiPortSlot slot(TALVO_GUI_PORT, 300s);
  ASSERT_TRUE(slot.held()) << slot.error();
  testing::ScratchFolder scratch("talvo-gui-signin");
  const fs::path home = scratch.path();
  fs::create_directories(artifacts);
  auto certificates = testing::make_test_certificates(trust);
  ASSERT_TRUE(certificates) << certificates.error();

  FakeService service(trust / "server.pem", trust / "server.key", TALVO_GUI_PORT);
  ASSERT_TRUE(service.bound()) << "port " << TALVO_GUI_PORT << " is taken by another process";
  // The page sets the session cookie as the service does once the user has signed in.
  serve_signed_in_account(service, "gui-secret-1", "gui-user", "gui@example.fr");

  auto program = GuiProgram::start(TALVO_GUI_PROGRAM, home, slot);
  ASSERT_TRUE(program) << program.error();

  // Signed in: statuses arrive about every second, with the cookie from the client's own store.
  ASSERT_TRUE(wait_until([&] { return service.requests_to("POST", "/api/code-agent/desktop-control").size() >= 3; },
                         150s))
      << "no status was posted";
  for (const auto& check : {"/api/auth/session", "/api/code-agent/desktop-capabilities"}) {
    auto gets = service.requests_to("GET", check);
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets[0].header_values("Cookie"), std::vector<std::string>{"corvane_auth=gui-secret-1"});
  }
  auto statuses = service.requests_to("POST", "/api/code-agent/desktop-control");
  EXPECT_EQ(statuses.back().header_values("Cookie"), std::vector<std::string>{"corvane_auth=gui-secret-1"});
  EXPECT_EQ(statuses.back().header_values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(statuses.back().header_values("User-Agent").empty());
  Json before = last_status(service);
  EXPECT_EQ(before["grantId"], "");
  EXPECT_EQ(before["perimetre"], "dossier");

  // Permissions → "Tout autoriser sur ce PC" (the window sits at 0,0).
  std::string window = run("xdotool search --name '^Talvo Desktop$' | head -1");
  ASSERT_FALSE(window.empty());
  run("xdotool mousemove 46 12 click 1");
  std::this_thread::sleep_for(700ms);
  run("xdotool mousemove 80 37");
  std::this_thread::sleep_for(400ms);
  run("xdotool click 1");

  Json reported;
  ASSERT_TRUE(wait_until(
      [&] {
        reported = last_status(service);
        return reported.is_object() && reported["grantId"].is_string() && !reported["grantId"].get<std::string>().empty();
      },
      30s))
      << "no mission was reported";
  EXPECT_EQ(reported["perimetre"], "poste");
  EXPECT_EQ(reported["files"], true);
  EXPECT_EQ(reported["terminalAuto"], true);
  EXPECT_EQ(reported["autorisations"].size(), 1u);
  EXPECT_EQ(reported["autorisations"][0]["perimetre"], "poste");
  // The permission was stored for the account.
  EXPECT_TRUE(fs::exists(home / "config" / "fr.talvo.desktop.guitest" / "autorisations" / "Z3VpLXVzZXI.json"));
  // The grant's information box is shown.
  EXPECT_TRUE(wait_until([&] { return !run("xdotool search --name '^Talvo Desktop$'").empty() &&
                                      run("xdotool search --name '^Talvo Desktop$' | wc -l") != "1\n"; },
                         10s));
  std::this_thread::sleep_for(500ms);
  run("import -window root '" + (artifacts / "whole-pc-granted.png").string() + "'");
  EXPECT_TRUE(fs::exists(artifacts / "whole-pc-granted.png"));
  run("xdotool key Return");

  // No file of the program's holds the session cookie.
  for (const auto& entry : fs::recursive_directory_iterator(home / "config")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find("gui-secret-1"), std::string::npos) << entry.path();
  }

  EXPECT_TRUE(program->running()) << "the program ended early";
  EXPECT_EQ(program->end(), 1);
}

// The page changes its session cookie, then drops it: the program follows each change although it
// no longer asks the web view for its cookies every two seconds when nothing changed.
TEST(SignIn, FollowsTheCookieWhenThePageChangesOrDropsIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under Xvfb)";
  const fs::path trust = TALVO_GUI_TRUST_DIR;
  GuiPortSlot slot(TALVO_GUI_PORT, 300s);
  ASSERT_TRUE(slot.held()) << slot.error();
  testing::ScratchFolder scratch("talvo-gui-cookie");
  auto certificates = testing::make_test_certificates(trust);
  ASSERT_TRUE(certificates) << certificates.error();
  FakeService service(trust / "server.pem", trust / "server.key", TALVO_GUI_PORT);
  ASSERT_TRUE(service.bound()) << "port " << TALVO_GUI_PORT << " is taken by another process";
  serve_signed_in_account(service, "premier", "gui-user", "gui@example.fr");
  // Each page moves on by itself after a while: /ide keeps the first cookie, /ide/suite replaces it,
  // /ide/fin drops it.
  auto page = [](const char* next, int seconds) {
    return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>IDE</title>") +
           (next ? "<meta http-equiv=\"refresh\" content=\"" + std::to_string(seconds) + ";url=" + next + "\">"
                 : std::string()) +
           "</head><body>IDE</body></html>";
  };
  auto html = [](std::string body, std::string cookie) {
    return FakeAnswer{200, std::move(body), "text/html; charset=utf-8", std::chrono::milliseconds(0),
                      {{"Set-Cookie", std::move(cookie)}}};
  };
  service.set_default("GET", "/ide", html(page("/ide/suite", 25), "corvane_auth=premier; Path=/; Secure; HttpOnly"));
  service.set_default("GET", "/ide/suite",
                      html(page("/ide/fin", 15), "corvane_auth=second; Path=/; Secure; HttpOnly"));
  service.set_default("GET", "/ide/fin", html(page(nullptr, 0), "corvane_auth=; Path=/; Secure; HttpOnly; Max-Age=0"));

  auto program = GuiProgram::start(TALVO_GUI_PROGRAM, scratch.path(), slot);
  ASSERT_TRUE(program) << program.error();
  auto statuses_with = [&](const std::string& cookie) {
    std::size_t count = 0;
    for (const auto& post : service.requests_to("POST", "/api/code-agent/desktop-control"))
      if (post.header_values("Cookie") == std::vector<std::string>{"corvane_auth=" + cookie}) ++count;
    return count;
  };
  ASSERT_TRUE(wait_until([&] { return statuses_with("premier") >= 1; }, 150s)) << "never signed in";
  // The page replaces the cookie: signed in again with the new one.
  ASSERT_TRUE(wait_until([&] { return statuses_with("second") >= 2; }, 90s)) << "the new cookie was not followed";
  EXPECT_GE(statuses_with("premier"), 3u);
  // The page drops it: the statuses stop.
  ASSERT_TRUE(wait_until([&] { return !service.requests_to("GET", "/ide/fin").empty(); }, 60s));
  std::this_thread::sleep_for(5s);  // past two watcher turns
  const std::size_t settled = service.requests_to("POST", "/api/code-agent/desktop-control").size();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(service.requests_to("POST", "/api/code-agent/desktop-control").size(), settled)
      << "statuses went on after the cookie was dropped";
  EXPECT_TRUE(program->running());
  program->end();
}

}  // namespace
}  // namespace talvo
