#include <gtest/gtest.h>
#include <unistd.h>

#include "link/bridge/control_loop.hpp"
#include "link/bridge/service_api.hpp"
#include "link/ide_session/watcher.hpp"
#include "operations/missions.hpp"
#include "support/fake_service.hpp"
#include "support/link_fixture.hpp"
#include "util/base64.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeService;
using testing::FakeWebView;
using testing::session_cookie;
using testing::TempHome;

const std::string kSession = "/api/auth/session";
const std::string kCapabilities = "/api/code-agent/desktop-capabilities";
const auto kT0 = std::chrono::steady_clock::time_point(std::chrono::hours(3000));

FakeAnswer json(std::string body, int status = 200) {
  return FakeAnswer{status, std::move(body), "application/json", 0ms, {}};
}
const std::string kAuthenticated = R"({"authenticated":true,"userId":"user-7","email":"Marie@Example.FR"})";
const std::string kEnabled = R"({"enabled":true,"protocol":"talvo-desktop-v1"})";

struct WatcherFixture {
  TempHome home;
  FakeService service;
  State state = testing::client_state(service.origin());
  std::shared_ptr<FakeWebView> web = std::make_shared<FakeWebView>();
  int heartbeats = 0;
  // The watcher's clock: the turn's instant plus how long the sign-in checks took.
  std::chrono::steady_clock::time_point clock = kT0;
  std::chrono::nanoseconds checks_take{0};
  std::optional<IdeSessionWatcher> watcher;

  explicit WatcherFixture(std::string privileged = "marie@example.fr") {
    service.set_default("GET", kSession, json(kAuthenticated));
    service.set_default("GET", kCapabilities, json(kEnabled));
    service.set_default("POST", "/api/code-agent/cancel", json("{}"));
    service.set_default("POST", "/api/code-agent/desktop-control", json("{}"));
    web->bar = build_menu_bar();
    IdeSessionHooks hooks;
    hooks.send_heartbeat = [this](const State&) { ++heartbeats; };
    hooks.privileged_email = std::move(privileged);
    hooks.now = [this] { return clock + checks_take; };
    watcher.emplace(web, state, std::move(hooks), kT0);
  }
  void turn(std::chrono::nanoseconds at) {
    clock = kT0 + at;
    ASSERT_TRUE(watcher->turn(clock));
  }
  std::size_t service_requests() {
    return service.requests_to("GET", kSession).size() + service.requests_to("GET", kCapabilities).size();
  }
  bool signed_in() { return state.signed_in->get() && state.control_enabled->get(); }
  // The cookies the client's own store sends: what a status post carries.
  std::vector<std::string> store_cookies() {
    service.clear_requests();
    (void)post_to_service(state, kControlPath, Json::object());
    auto posts = service.requests_to("POST", "/api/code-agent/desktop-control");
    return posts.empty() ? std::vector<std::string>{"(no request)"} : posts[0].header_values("Cookie");
  }
};

TEST(IdeSession, OnlyAQualifyingCookieSignsIn) {
  struct Case {
    const char* name;
    std::vector<WebCookie> cookies;
    bool asks_service;
    bool signs_in = asks_service;
  };
  const std::vector<Case> cases = {
      {"no cookie", {}, false},
      {"not Secure", {session_cookie("v1", false, true)}, false},
      {"not HttpOnly", {session_cookie("v1", true, false)}, false},
      {"empty value", {session_cookie("")}, false},
      {"other name", {WebCookie{"Corvane_auth", "v1", true, true}}, false},
      {"control byte", {session_cookie("v\x01" "1")}, false},
      {"tab cannot be stored", {session_cookie("v\t1")}, false},
      {"DEL", {session_cookie("v\x7f")}, false},
      {"semicolon would add a cookie", {session_cookie("v1; admin=1")}, false},
      // The re-read compares the first cookie of that name, whatever its flags: no sign-in.
      {"qualifying after a bad one", {session_cookie("bad", false, true), session_cookie("v1")}, true, false},
      {"first qualifying of two", {session_cookie("v1"), session_cookie("v2")}, true},
      {"high bytes allowed", {session_cookie("v\xC3\xA9")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatcherFixture f;
    f.web->set_cookies(c.cookies);
    f.turn(2s);
    EXPECT_EQ(f.service_requests() > 0, c.asks_service);
    EXPECT_EQ(f.signed_in(), c.signs_in);
  }
}

TEST(IdeSession, SignInFillsTheAccountAndCarriesTheCookieOnce) {
  WatcherFixture f;
  Autorisation stored;
  stored.racine = f.home.folder("Projet");
  stored.label = "Projet";
  stored.files = true;
  stored.origins = {"https://x.fr"};
  ASSERT_TRUE(write_autorisations(f.home.permissions(), "user-7", {stored}));
  fs::create_directories(f.home.preferences());
  std::ofstream(f.home.preferences() / (base64url_encode("user-7") + ".json"))
      << R"({"idleMinutes":15,"activeMinutes":0,"mode":"always","days":[0],"start":0,"end":60,"from":0,"until":0})";
  std::ofstream(f.home.preferences() / (base64url_encode("user-7") + ".duree-tout")) << "480";

  f.web->set_cookies(std::vector<WebCookie>{session_cookie("secret-1")});
  f.turn(2s);
  ASSERT_TRUE(f.signed_in());
  EXPECT_EQ(f.state.account_id->get(), "user-7");
  EXPECT_EQ(f.state.account_email->get(), "Marie@Example.FR");
  EXPECT_TRUE(f.state.privileged_account->get());
  EXPECT_EQ(f.state.availability->get().idleMinutes, 15u);
  EXPECT_EQ(f.state.authorised_folder->get(), stored.racine);
  EXPECT_EQ(f.state.grant->get(), grant_from_autorisation(stored));
  EXPECT_EQ(f.state.whole_pc_minutes->get(), 480u);
  EXPECT_TRUE(find_menu_item(f.web->bar->items, "duree-480")->checked);
  EXPECT_FALSE(f.state.current_mission->get()) << "the control loop starts it";
  EXPECT_EQ(f.heartbeats, 1);
  EXPECT_EQ(f.web->cookie_urls.front(), f.service.origin() + "/ide");

  // Both checks carry the cookie as their one Cookie header.
  for (const auto& path : {kSession, kCapabilities}) {
    auto sent = f.service.requests_to("GET", path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header_values("Cookie"), std::vector<std::string>{"corvane_auth=secret-1"});
  }
  // Other requests get it from the client's store, and the probe does not get it twice.
  EXPECT_EQ(f.store_cookies(), std::vector<std::string>{"corvane_auth=secret-1"});
  f.turn(32s);
  auto probes = f.service.requests_to("GET", kSession);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].header_values("Cookie"), std::vector<std::string>{"corvane_auth=secret-1"});
}

TEST(IdeSession, OversizedStoredFilesLeaveTheirDefaultsAndTheSignInCompletes) {
  WatcherFixture f;
  // The schedule, the whole-PC duration and the permissions, each a 200 GiB sparse file.
  fs::create_directories(f.home.preferences());
  fs::create_directories(f.home.permissions());
  for (const fs::path& file : {f.home.preferences() / (base64url_encode("user-7") + ".json"),
                               f.home.preferences() / (base64url_encode("user-7") + ".duree-tout"),
                               autorisations_file_path(f.home.permissions(), "user-7")}) {
    std::ofstream(file) << "{";
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(200ULL << 30)), 0) << file;
  }
  const Availability before = f.state.availability->get();
  f.web->set_cookies(std::vector<WebCookie>{session_cookie("secret-1")});
  f.turn(2s);
  ASSERT_TRUE(f.signed_in());
  EXPECT_EQ(f.state.account_id->get(), "user-7");
  EXPECT_EQ(f.state.availability->get(), before);
  EXPECT_EQ(f.state.whole_pc_minutes->get(), 60u);
  EXPECT_FALSE(f.state.grant->get());
}

TEST(IdeSession, AnswersThatDoNotSignIn) {
  struct Case {
    const char* name;
    FakeAnswer session;
    FakeAnswer capabilities;
  };
  const std::string id128(128, 'u');
  const std::vector<Case> cases = {
      {"authenticated as text", json(R"({"authenticated":"true","userId":"u"})"), json(kEnabled)},
      {"no userId", json(R"({"authenticated":true})"), json(kEnabled)},
      {"empty userId", json(R"({"authenticated":true,"userId":""})"), json(kEnabled)},
      {"userId of 129 bytes", json(R"({"authenticated":true,"userId":")" + id128 + R"(u"})"), json(kEnabled)},
      {"session 500", json(kAuthenticated, 500), json(kEnabled)},
      {"session not JSON", FakeAnswer{200, "<html>", "text/html", 0ms, {}}, json(kEnabled)},
      {"disabled", json(kAuthenticated), json(R"({"enabled":false,"protocol":"talvo-desktop-v1"})")},
      {"enabled missing", json(kAuthenticated), json(R"({"protocol":"talvo-desktop-v1"})")},
      {"other protocol", json(kAuthenticated), json(R"({"enabled":true,"protocol":"talvo-desktop-v2"})")},
      {"capabilities redirect",
       json(kAuthenticated), FakeAnswer{302, kEnabled, "application/json", 0ms, {{"Location", "/login"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatcherFixture f;
    f.service.set_default("GET", kSession, c.session);
    f.service.set_default("GET", kCapabilities, c.capabilities);
    f.web->set_cookies(std::vector<WebCookie>{session_cookie("v1")});
    f.turn(2s);
    f.turn(4s);
    EXPECT_FALSE(f.signed_in());
    EXPECT_EQ(f.state.account_id->get(), "");
    EXPECT_EQ(f.heartbeats, 0);
    EXPECT_EQ(f.service.requests_to("GET", kSession).size(), 2u) << "tried again on the next turn";
  }
  // 128 bytes is enough.
  WatcherFixture f;
  f.service.set_default("GET", kSession, json(R"({"authenticated":true,"userId":")" + id128 + R"("})"));
  f.web->set_cookies(std::vector<WebCookie>{session_cookie("v1")});
  f.turn(2s);
  EXPECT_TRUE(f.signed_in());
  EXPECT_EQ(f.state.account_email->get(), "");
  EXPECT_FALSE(f.state.privileged_account->get());
}

TEST(IdeSession, ACookieChangingDuringTheChecksDoesNotSignIn) {
  WatcherFixture f;
  f.web->cookie_reads = {std::vector<WebCookie>{session_cookie("v1")}, std::vector<WebCookie>{session_cookie("v2")}};
  f.turn(2s);
  EXPECT_FALSE(f.signed_in());
  EXPECT_EQ(f.store_cookies(), std::vector<std::string>{});
  // Next turn the new value is steady and signs in.
  f.turn(4s);
  EXPECT_TRUE(f.signed_in());
  EXPECT_EQ(f.store_cookies(), std::vector<std::string>{"corvane_auth=v2"});
}

TEST(IdeSession, ProbeOutcomesEveryThirtySeconds) {
  struct Case {
    const char* name;
    FakeAnswer probe;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"authenticated", json(kAuthenticated), true},
      {"server error", json("{}", 500), true},
      {"HTML", FakeAnswer{200, "<html>", "text/html", 0ms, {}}, true},
      {"not authenticated", json(R"({"authenticated":false})"), false},
      {"authenticated missing", json(R"({"userId":"user-7"})"), false},
      {"authenticated as a number", json(R"({"authenticated":1})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatcherFixture f;
    f.web->set_cookies(std::vector<WebCookie>{session_cookie("v1")});
    f.turn(2s);
    ASSERT_TRUE(f.signed_in());
    f.state.authorised_folder->set(f.home.folder("Projet"));
    ASSERT_TRUE(start_mission(system_mission_environment(), f.state, Grant{.files = true}));
    f.state.session_id->set("S1");
    f.service.set_default("GET", kSession, c.probe);
    f.turn(31999ms);  // 29.999 s after the sign-in: no probe yet
    EXPECT_EQ(f.service.requests_to("GET", kSession).size(), 1u);
    f.turn(32s);
    EXPECT_EQ(f.service.requests_to("GET", kSession).size(), 2u);
    EXPECT_EQ(f.signed_in(), c.stays);
    EXPECT_EQ(f.state.current_mission->get().has_value(), c.stays);
    EXPECT_EQ(f.service.requests_to("POST", "/api/code-agent/cancel").size(), c.stays ? 0u : 1u);
    if (!c.stays) {
      EXPECT_FALSE(f.state.grant->get());
      EXPECT_FALSE(f.state.authorised_folder->get());
      EXPECT_FALSE(f.state.capabilities_ok->get());
      EXPECT_EQ(f.state.account_id->get(), "user-7") << "kept until the next sign-in";
      EXPECT_EQ(f.store_cookies(), std::vector<std::string>{}) << "the session cookie left the store";
    }
  }
}

TEST(IdeSession, TheFirstProbeCountsThirtySecondsFromTheCommittedSignIn) {
  WatcherFixture f;
  f.checks_take = 8s;  // the two checks answer slowly: the sign-in is committed at 10 s
  f.web->set_cookies(std::vector<WebCookie>{session_cookie("v1")});
  f.turn(2s);
  ASSERT_TRUE(f.signed_in());
  f.checks_take = 0s;
  f.turn(38s);
  EXPECT_EQ(f.service.requests_to("GET", kSession).size(), 1u) << "28 s after the sign-in: no probe yet";
  f.turn(40s);
  EXPECT_EQ(f.service.requests_to("GET", kSession).size(), 2u);
}

TEST(IdeSession, CookieGoneOrChangedSignsOut) {
  WatcherFixture f;
  f.web->set_cookies(std::vector<WebCookie>{session_cookie("v1")});
  f.turn(2s);
  ASSERT_TRUE(f.signed_in());
  // A new value: reset on this turn, sign-in on the next.
  f.web->set_cookies(std::vector<WebCookie>{session_cookie("v2")});
  f.turn(4s);
  EXPECT_FALSE(f.signed_in());
  f.turn(6s);
  EXPECT_TRUE(f.signed_in());
  EXPECT_EQ(f.heartbeats, 2);
  // The cookie loses HttpOnly: no qualifying cookie, signed out.
  f.web->set_cookies(std::vector<WebCookie>{session_cookie("v2", true, false)});
  f.turn(8s);
  EXPECT_FALSE(f.signed_in());
  // Cookies that cannot be read sign out as well.
  f.web->set_cookies(std::vector<WebCookie>{session_cookie("v2")});
  f.turn(10s);
  ASSERT_TRUE(f.signed_in());
  f.web->set_cookies(std::nullopt);
  f.turn(12s);
  EXPECT_FALSE(f.signed_in());
  // The web view gone: the thread ends.
  f.web->alive = false;
  EXPECT_FALSE(f.watcher->turn(kT0 + 14s));
}

TEST(IdeSession, AutoConnectScriptDuringTheFirstMinuteOnly) {
  WatcherFixture f;
  const std::string login = "https://127.0.0.1:" + std::to_string(f.service.port()) + "/login";
  f.web->uri = "https://127.0.0.1:" + std::to_string(f.service.port()) + "/ide";
  f.turn(2s);
  f.web->uri = "http://127.0.0.1/login";
  f.turn(4s);
  f.web->uri = "https://talvo.test/login";
  f.turn(6s);
  EXPECT_TRUE(f.web->scripts.empty());
  f.web->uri = login;
  f.turn(10s);  // first seen
  f.turn(70s);  // 60.000 s later: still inside
  EXPECT_EQ(f.web->scripts.size(), 2u);
  EXPECT_EQ(f.web->scripts[0], kAutoConnectScript);
  f.turn(70001ms);
  f.web->uri = f.service.origin() + "/ide";
  f.turn(80s);
  f.web->uri = login;
  f.turn(90s);
  EXPECT_EQ(f.web->scripts.size(), 2u) << "never again in this run";
}

TEST(IdeSession, PrivilegedAccount) {
  EXPECT_TRUE(is_privileged_email("Admin@Talvo.FR", "admin@talvo.fr"));
  EXPECT_FALSE(is_privileged_email("admin@talvo.fr ", "admin@talvo.fr"));
  EXPECT_FALSE(is_privileged_email("ADMİN@talvo.fr", "admin@talvo.fr"));  // only ASCII is lowered
  EXPECT_FALSE(is_privileged_email("", "")) << "an empty setting makes nobody privileged";
  EXPECT_FALSE(is_privileged_email("a@b.fr", ""));
  // Through a sign-in with no e-mail and an empty setting.
  WatcherFixture f("");
  f.service.set_default("GET", kSession, json(R"({"authenticated":true,"userId":"u","email":""})"));
  f.web->set_cookies(std::vector<WebCookie>{session_cookie("v1")});
  f.turn(2s);
  ASSERT_TRUE(f.signed_in());
  EXPECT_FALSE(f.state.privileged_account->get());
}

}  // namespace
}  // namespace talvo
