#include <gtest/gtest.h>

#include "link/bridge/messages.hpp"
#include "support/control_status_value.hpp"

namespace talvo {
namespace {

using testing::control_status_to_value;

TEST(ControlStatusWire, EmptyStatusCarriesEveryMember) {
  ControlStatus status;
  status.connection_id = "0b7e2a4c-1111-4222-8333-444455556666";
  EXPECT_EQ(to_json_text(control_status_to_value(status)),
            R"({"accessVersion":1,"ackId":"","autorisations":[],)"
            R"("availability":{"activeMinutes":0,"days":[0,1,2,3,4],"end":1020,"from":0,"idleMinutes":60,)"
            R"("mode":"always","start":480,"until":0},"browser":false,"browserMcp":false,"browserVersion":2,)"
            R"("channel":"companion","connectionId":"0b7e2a4c-1111-4222-8333-444455556666",)"
            R"("desktopClientVersion":5,"documents":false,"error":null,"excelLargeVersion":2,"files":false,)"
            R"("folderLabel":"","grantId":"","journals":[],"macroVersion":1,"mcpLocalVersion":1,)"
            R"("officeExpertVersion":1,"officeVersion":1,"origins":[],"perimetre":"dossier","schedule":false,)"
            R"("terminal":false,"terminalAuto":false,"terminalCommands":0,"terminalLimit":200,"terminalVersion":2})");
  EXPECT_EQ(control_status_to_value(status).size(), 29u);
}

TEST(ControlStatusWire, FullStatus) {
  ControlStatus status;
  status.ack_id = "cmd-7";
  status.error = "Plage horaire invalide";
  Autorisation record;
  record.racine = "/home/u/Projets";
  record.label = "Projets";
  record.files = true;
  record.terminal = true;
  record.terminal_auto = true;
  record.perimetre = Perimetre::poste;
  record.origins = {"https://secret.example"};
  status.autorisations = {autorisation_summary(record)};
  status.connection_id = "c";
  status.folder_label = "Projets";
  status.journals = Json::array({Json{{"mission", "m"}, {"total", 1}}});
  status.mission = StatusMission{"m-1", true, false, true, true, {"https://a.fr", "https://b.fr:8443"}, true, true, false};
  status.schedule = true;  // never both in practice; the writer takes what it is given
  status.terminal_commands = 12;
  const std::string wire = to_json_text(control_status_to_value(status));
  EXPECT_EQ(wire,
            R"({"accessVersion":1,"ackId":"cmd-7","autorisations":[{"browser":false,"browserMcp":false,)"
            R"("documents":false,"files":true,"label":"Projets","perimetre":"poste","terminal":true,)"
            R"("terminalAuto":true}],"availability":{"activeMinutes":0,"days":[0,1,2,3,4],"end":1020,"from":0,)"
            R"("idleMinutes":60,"mode":"always","start":480,"until":0},"browser":true,"browserMcp":false,)"
            R"("browserVersion":2,"channel":"companion","connectionId":"c","desktopClientVersion":5,)"
            R"("documents":true,"error":"Plage horaire invalide","excelLargeVersion":2,"files":true,)"
            R"("folderLabel":"Projets","grantId":"m-1","journals":[{"mission":"m","total":1}],"macroVersion":1,)"
            R"("mcpLocalVersion":1,"officeExpertVersion":1,"officeVersion":1,)"
            R"("origins":["https://a.fr","https://b.fr:8443"],"perimetre":"poste","schedule":true,)"
            R"("terminal":true,"terminalAuto":false,"terminalCommands":12,"terminalLimit":200,"terminalVersion":2})");
  // The stored folder and its origins never leave the PC.
  EXPECT_EQ(wire.find("/home/u"), std::string::npos);
  EXPECT_EQ(wire.find("secret"), std::string::npos);
}

TEST(ControlStatusWire, DirectTextEqualsTheValueForm) {
  std::vector<ControlStatus> statuses(4);
  statuses[1].ack_id = "cmd \"7\"\n";
  statuses[1].error = "Erreur « é » \xFF\xFE";  // invalid UTF-8 is replaced the same way in both forms
  statuses[1].folder_label = "Dossier\ttab";
  statuses[1].connection_id = "c";
  statuses[1].terminal_commands = 4294967295u;
  statuses[1].journals = Json::array({Json{{"apercu", Json::array()}, {"mission", "m"}, {"total", 31}}});
  Autorisation record;
  record.label = "Projets \u00e9";
  record.browser_mcp = record.documents = true;
  statuses[1].autorisations = {autorisation_summary(record), autorisation_summary(record)};
  statuses[1].mission = StatusMission{"m-1", true, true, true, true, {"https://a.fr"}, true, true, true};
  statuses[2].journals = Json::object();  // not an array: sent as an empty one
  statuses[2].availability.mode = "weekly";
  statuses[2].availability.days = {6};
  statuses[2].availability.from = -5;
  statuses[2].availability.until = 9007199254740993;
  statuses[2].mission = StatusMission{"m\\2", false, false, false, false, {"https://\u00e9.fr", "a\"b", "\x01"}, false, false, false};
  statuses[3].availability.days = {};
  statuses[3].availability.mode = "\xC3";
  statuses[3].mission = StatusMission{};
  statuses[3].schedule = true;
  for (std::size_t i = 0; i < statuses.size(); ++i)
    EXPECT_EQ(control_status_text(statuses[i]), to_json_text(control_status_to_value(statuses[i]))) << i;
}

TEST(ControlStatusWire, JournalsTextStandsInForTheMember) {
  // Values that hold the member's own text, as a folder label or an error may: only the member itself
  // is replaced.
  ControlStatus status;
  status.connection_id = "c";
  status.folder_label = "\"journals\":[]";
  status.error = "x\",\"journals\":[]";
  const Json journals = Json::array({Json{{"apercu", Json::array()}, {"mission", "m-\u00e9"}, {"total", 2}},
                                     Json{{"mission", "n"}, {"total", 1}}});
  status.journals = journals;
  const std::string expected = to_json_text(control_status_to_value(status));
  status.journals = Json::array();
  status.journals_text = to_json_text(journals);
  EXPECT_EQ(control_status_text(status), expected);
  status.journals_text.reset();
  status.journals = journals;
  EXPECT_EQ(control_status_text(status), expected);
}

TEST(ControlReplyReading, AbsentRules) {
  struct Case {
    const char* answer;
    bool task, request, command;
  };
  const Case cases[] = {
      {"null", false, false, false},
      {"[]", false, false, false},
      {"{}", false, false, false},
      {R"({"task":null,"command":null})", false, false, false},
      {R"({"task":"running"})", false, false, false},
      {R"({"task":{}})", true, false, false},
      {R"({"task":{"request":{"requestId":42,"action":"files.read"}}})", true, false, false},
      {R"({"task":{"request":{"requestId":null}}})", true, false, false},
      {R"({"task":{"request":{"requestId":"r1"}}})", true, true, false},
      {R"({"command":{}})", false, false, true},
      {R"({"command":[],"task":{}})", true, false, false},
  };
  for (const auto& c : cases) {
    const ControlReply reply = read_control_reply(*parse_json(c.answer));
    EXPECT_EQ(reply.task.has_value(), c.task) << c.answer;
    EXPECT_EQ(reply.task && reply.task->request.has_value(), c.request) << c.answer;
    EXPECT_EQ(reply.command.has_value(), c.command) << c.answer;
  }
}

TEST(ControlReplyReading, MembersAndDefaults) {
  auto reply = read_control_reply(*parse_json(
      R"({"task":{"status":"running","grantId":"g","sessionId":7,"request":{"requestId":"r","args":{"a":1}}},)"
      R"("command":{"id":12,"action":"folder","args":"x"}})"));
  ASSERT_TRUE(reply.task && reply.command);
  EXPECT_EQ(reply.task->status, "running");
  EXPECT_EQ(reply.task->grant_id, "g");
  EXPECT_FALSE(reply.task->session_id);  // a number is no session id
  EXPECT_EQ(reply.task->request->action, "");
  EXPECT_EQ(reply.task->request->args, (Json{{"a", 1}}));
  EXPECT_EQ(reply.command->id, "");
  EXPECT_EQ(reply.command->action, "folder");
  EXPECT_EQ(reply.command->args, Json::object());
  auto no_args = read_control_reply(*parse_json(R"({"task":{"request":{"requestId":"r","action":"x"}}})"));
  EXPECT_TRUE(no_args.task->request->args.is_null());
}

TEST(OtherMessages, WireText) {
  EXPECT_EQ(to_json_text(request_result_value("s", "r", Json{{"b", 1}}, "")),
            R"({"requestId":"r","result":{"data":{"b":1},"ok":true},"sessionId":"s"})");
  EXPECT_EQ(to_json_text(request_result_value("s", "r", std::nullopt, "Chemin refusé")),
            R"({"requestId":"r","result":{"error":"Chemin refusé","ok":false},"sessionId":"s"})");
  EXPECT_EQ(to_json_text(request_result_value("s", "r", Json(nullptr), "")),
            R"({"requestId":"r","result":{"data":null,"ok":true},"sessionId":"s"})");
  EXPECT_EQ(to_json_text(capabilities_heartbeat_value("c", "Projets", true)),
            R"({"connectionId":"c","folderLabel":"Projets","missionActive":true})");
  EXPECT_EQ(to_json_text(cancel_notice_value("s-1")), R"({"sessionId":"s-1"})");
  EXPECT_EQ(endpoint_url("https://talvo.test", kControlPath), "https://talvo.test/api/code-agent/desktop-control");
}

TEST(SignInAnswers, SessionAndCapabilities) {
  std::string long_email(250, 'e');
  auto info = read_session_info(*parse_json(R"({"authenticated":true,"email":")" + long_email + R"(","userId":"u1"})"));
  EXPECT_TRUE(info.authenticated);
  EXPECT_EQ(info.email.size(), 200u);
  EXPECT_EQ(info.user_id, "u1");
  struct Case {
    std::string answer;
    bool authenticated;
    bool user;
  };
  const Case cases[] = {
      {R"({"authenticated":"true","userId":"u"})", false, true},
      {R"({"authenticated":1,"userId":"u"})", false, true},
      {R"({"userId":""})", false, false},
      {R"({"authenticated":true,"userId":")" + std::string(128, 'x') + "\"}", true, true},
      {R"({"authenticated":true,"userId":")" + std::string(129, 'x') + "\"}", true, false},
      {R"({"authenticated":true,"userId":5})", true, false},
      {"[]", false, false},
  };
  for (const auto& c : cases) {
    auto s = read_session_info(*parse_json(c.answer));
    EXPECT_EQ(s.authenticated, c.authenticated) << c.answer;
    EXPECT_EQ(s.user_id.has_value(), c.user) << c.answer;
    EXPECT_EQ(s.email, "") << c.answer;
  }
  EXPECT_EQ(read_session_info(*parse_json(R"({"email":"é)" + std::string(200, 'a') + "\"}")).email,
            "é" + std::string(199, 'a'));  // 200 characters, not bytes
  EXPECT_TRUE(capabilities_accepted(*parse_json(R"({"enabled":true,"protocol":"talvo-desktop-v1"})")));
  for (const char* bad : {R"({"enabled":true,"protocol":"talvo-desktop-v2"})", R"({"enabled":"true","protocol":"talvo-desktop-v1"})",
                          R"({"enabled":true,"protocol":"talvo-desktop-v1 "})", R"({"protocol":"talvo-desktop-v1"})", "null"})
    EXPECT_FALSE(capabilities_accepted(*parse_json(bad))) << bad;
}

}  // namespace
}  // namespace talvo
