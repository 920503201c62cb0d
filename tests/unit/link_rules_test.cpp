#include <gtest/gtest.h>

#include "app/whole_pc.hpp"
#include "util/text.hpp"
#include "link/bridge/control_loop.hpp"
#include "link/bridge/service_api.hpp"
#include "link/ide_session/watcher.hpp"
#include "operations/missions.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;

TEST(WholePcRules, StripLocalVerbatimPrefix) {
  EXPECT_EQ(strip_local_verbatim_prefix("\\\\?\\C:\\Users\\x"), "C:\\Users\\x");
  EXPECT_EQ(strip_local_verbatim_prefix("\\\\?\\UNC\\server\\share\\x"), "\\\\?\\UNC\\server\\share\\x");
  EXPECT_EQ(strip_local_verbatim_prefix("C:\\Users\\x"), "C:\\Users\\x");
  EXPECT_EQ(strip_local_verbatim_prefix("\\\\?\\"), "");
  EXPECT_EQ(strip_local_verbatim_prefix("\\\\?\\\xFF"), "\\\\?\\\xFF");
  EXPECT_EQ(strip_local_verbatim_prefix("/home/x"), "/home/x");
}

TEST(WholePcRules, IdleDurationAndLabels) {
  EXPECT_EQ(whole_pc_idle_duration(0), 3'153'600'000s);
  EXPECT_EQ(whole_pc_idle_duration(60), 3600s);
  EXPECT_EQ(whole_pc_idle_duration(10080), 604800s);
  EXPECT_EQ(whole_pc_idle_duration(20000), 604800s);
  EXPECT_NE(whole_pc_granted_text("a@b.fr", 10080).find("Durée : 7 jours sans activité."), std::string::npos);
  EXPECT_NE(whole_pc_granted_text("a@b.fr", 1440).find("Durée : 24 heures sans activité."), std::string::npos);
}

TEST(MissionMeta, CompactAndSortedByName) {
  EXPECT_EQ(mission_meta_text("acc", 12, "m-1", true, "/home/é"),
            "{\"accountId\":\"acc\",\"at\":12,\"mission\":\"m-1\",\"perimetre\":\"poste\",\"root\":\"/home/é\"}");
  EXPECT_EQ(mission_meta_text("", -5, "m", false, "r"),
            "{\"accountId\":\"\",\"at\":0,\"mission\":\"m\",\"perimetre\":\"dossier\",\"root\":\"r\"}");
}

TEST(ControlLoopRules, StaleGrant) {
  const auto now = std::chrono::steady_clock::time_point(100h);
  Mission mission;
  mission.id = "M";
  mission.deadline = now + 1s;
  ServiceTask task;
  EXPECT_TRUE(is_stale_grant(task, mission, now)) << "no grant id";
  task.grant_id = "X";
  EXPECT_TRUE(is_stale_grant(task, mission, now));
  task.grant_id = "M";
  EXPECT_FALSE(is_stale_grant(task, mission, now));
  EXPECT_TRUE(is_stale_grant(task, mission, now + 1s)) << "deadline reached";
}

TEST(SessionCookie, LookupsAndHeaderSafety) {
  std::vector<WebCookie> cookies = {{"other", "x", true, true},
                                    {"corvane_auth", "", false, false},
                                    {"corvane_auth", "v2", true, true}};
  EXPECT_EQ(session_cookie_value(cookies), "");
  EXPECT_EQ(qualifying_session_cookie(cookies), "v2");
  EXPECT_EQ(session_cookie_value({}), std::nullopt);
  EXPECT_TRUE(session_cookie_value_allowed("abc.DEF-123_~+/=\x80\xFF"));
  for (std::string bad : std::vector<std::string>{"a\tb", "a\nb", "a\rb", std::string("a\0b", 3), "a\x7F", "a;b", "\x1F"})
    EXPECT_FALSE(session_cookie_value_allowed(bad)) << bad;
}

TEST(AutoConnectGate, SixtySecondsFromTheFirstSight) {
  const auto t = std::chrono::steady_clock::time_point(50h);
  auto login = *parse_url("https://talvo.test/login");
  AutoConnectGate gate;
  EXPECT_FALSE(should_auto_connect(gate, *parse_url("https://talvo.test/ide"), "talvo.test", t));
  EXPECT_FALSE(should_auto_connect(gate, *parse_url("http://talvo.test/login"), "talvo.test", t));
  EXPECT_FALSE(should_auto_connect(gate, *parse_url("https://evil.test/login"), "talvo.test", t));
  EXPECT_FALSE(should_auto_connect(gate, *parse_url("https://talvo.test/login/"), "talvo.test", t));
  EXPECT_FALSE(gate.first_seen);
  EXPECT_TRUE(should_auto_connect(gate, login, "talvo.test", t + 5s));
  EXPECT_TRUE(should_auto_connect(gate, login, "talvo.test", t + 65s));
  EXPECT_FALSE(should_auto_connect(gate, login, "talvo.test", t + 65s + 1ns));
  EXPECT_TRUE(gate.gave_up);
  EXPECT_FALSE(should_auto_connect(gate, login, "talvo.test", t + 5s));
}

}  // namespace
}  // namespace talvo
