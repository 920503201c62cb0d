#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <stdexcept>

#include "link/bridge/control_loop.hpp"
#include "operations/missions.hpp"
#include "support/fake_service.hpp"
#include "support/link_fixture.hpp"
#include "util/uuid.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeService;
using testing::TempHome;

const std::string kControl = "/api/code-agent/desktop-control";
const std::string kCancel = "/api/code-agent/cancel";
const auto kT0 = std::chrono::steady_clock::time_point(std::chrono::hours(2000));

FakeAnswer json(std::string body) { return FakeAnswer{200, std::move(body), "application/json", 0ms, {}}; }

struct LoopFixture {
  TempHome home;
  FakeService service;
  State state = testing::client_state(service.origin());
  fs::path root = home.folder("Projet");
  std::vector<RequestJob> started;
  std::vector<ConfigCommand> commands;
  std::chrono::steady_clock::time_point clock = kT0;
  // How long each status post takes, as the loop's clock sees it once the answer is in.
  std::chrono::nanoseconds post_takes{0};
  std::optional<ControlLoop> loop;

  explicit LoopFixture(bool available = true) {
    testing::sign_in(state);
    state.authorised_folder->set(root);
    service.set_default("POST", kCancel, json("{}"));
    service.set_default("POST", kControl, json("{}"));
    ControlLoopHooks hooks;
    hooks.start_request = [this](RequestJob job) { started.push_back(std::move(job)); };
    hooks.handle_config_command = [this](const AppHandlePtr&, const State&, const ConfigCommand& c) {
      commands.push_back(c);
      // Handlers that fail without a text of their own.
      if (c.action == "undo") throw std::bad_alloc();
      if (c.action == "keep") throw std::runtime_error("journal illisible");
      if (c.action == "authorize") throw 42;
      return c.action == "stop" ? std::string() : std::string("Commande refusée");
    };
    hooks.available_now = [available](const Availability&) { return available; };
    hooks.now = [this] { return clock + post_takes; };
    hooks.start_mission = [this](const AppHandlePtr&, const State& s, Grant grant) {
      MissionEnvironment env = system_mission_environment();
      env.steady_now = [this] { return clock; };
      return start_mission(env, s, std::move(grant));
    };
    loop.emplace(nullptr, state, std::move(hooks), kT0);
  }
  // One turn at kT0 + offset.
  void turn_at(std::chrono::nanoseconds offset) {
    clock = kT0 + offset;
    loop->turn(clock);
  }
  std::string start_mission_now() {
    MissionEnvironment env = system_mission_environment();
    env.steady_now = [this] { return clock; };
    Grant grant;
    grant.files = true;
    grant.terminal = true;
    grant.origins = {"https://example.com"};
    auto started_mission = start_mission(env, state, grant);
    EXPECT_TRUE(started_mission);
    return state.current_mission->get()->id;
  }
  std::size_t cancels() { return service.requests_to("POST", kCancel).size(); }
  std::vector<testing::RecordedRequest> statuses() { return service.requests_to("POST", kControl); }
  Json last_status() { return Json::parse(statuses().back().body); }
};

std::string running(const std::string& grant, const std::string& session, const std::string& request = "") {
  Json task{{"status", "running"}, {"grantId", grant}, {"sessionId", session}};
  if (!request.empty()) task["request"] = Json::parse(request);
  return Json{{"task", task}}.dump();
}

TEST(ControlLoop, SendsTheEmptyAndTheFullStatusToTheWire) {
  LoopFixture f;
  f.state.authorised_folder->set(std::nullopt);
  f.turn_at(1s);
  ASSERT_EQ(f.statuses().size(), 1u);
  const testing::RecordedRequest empty = f.statuses()[0];
  EXPECT_EQ(empty.header_values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(empty.body,
            R"({"accessVersion":1,"ackId":"","autorisations":[],"availability":{"activeMinutes":0,"days":[0,1,2,3,4],)"
            R"("end":1020,"from":0,"idleMinutes":60,"mode":"always","start":480,"until":0},"browser":false,)"
            R"("browserMcp":false,"browserVersion":2,"channel":"companion","connectionId":")" +
                f.state.connection_id +
                R"(","desktopClientVersion":5,"documents":false,"error":null,"excelLargeVersion":2,"files":false,)"
                R"("folderLabel":"","grantId":"","journals":[],"macroVersion":1,"mcpLocalVersion":1,)"
                R"("officeExpertVersion":1,"officeVersion":1,"origins":[],"perimetre":"dossier","schedule":false,)"
                R"("terminal":false,"terminalAuto":false,"terminalCommands":0,"terminalLimit":200,"terminalVersion":2})");

  // Full: a stored permission, a running mission, a command answered with an error, counted commands.
  f.state.authorised_folder->set(f.root);
  Autorisation stored;
  stored.racine = f.root;
  stored.label = "Projet";
  stored.files = stored.terminal = stored.terminal_auto = true;
  ASSERT_TRUE(write_autorisations(f.home.permissions(), "acc-1", {stored}));
  std::string id = f.start_mission_now();
  f.state.pc_command_count->set(3);
  f.service.enqueue("POST", kControl, json(R"({"command":{"id":"c-9","action":"folder","args":{}}})"));
  f.turn_at(2s);
  f.turn_at(3s);
  EXPECT_EQ(f.statuses().back().body,
            R"({"accessVersion":1,"ackId":"c-9","autorisations":[{"browser":false,"browserMcp":false,)"
            R"("documents":false,"files":true,"label":"Projet","perimetre":"dossier","terminal":true,)"
            R"("terminalAuto":true}],"availability":{"activeMinutes":0,"days":[0,1,2,3,4],"end":1020,"from":0,)"
            R"("idleMinutes":60,"mode":"always","start":480,"until":0},"browser":false,"browserMcp":false,)"
            R"("browserVersion":2,"channel":"companion","connectionId":")" +
                f.state.connection_id +
                R"(","desktopClientVersion":5,"documents":false,"error":"Commande refusée","excelLargeVersion":2,)"
                R"("files":true,"folderLabel":"Projet","grantId":")" +
                id +
                R"(","journals":[],"macroVersion":1,"mcpLocalVersion":1,"officeExpertVersion":1,"officeVersion":1,)"
                R"("origins":["https://example.com"],"perimetre":"dossier","schedule":false,"terminal":true,)"
                R"("terminalAuto":false,"terminalCommands":3,"terminalLimit":200,"terminalVersion":2})");
  // Answered without a command: both are cleared.
  f.turn_at(4s);
  EXPECT_EQ(f.last_status()["ackId"], "");
  EXPECT_TRUE(f.last_status()["error"].is_null());

  // Another account signed in: its own permission file, read afresh; then back to the first.
  Autorisation other = stored;
  other.label = "Autre";
  ASSERT_TRUE(write_autorisations(f.home.permissions(), "acc-2", {other}));
  const auto labels = [&] {
    std::vector<std::string> found;
    const Json status = f.last_status();
    for (const Json& record : status["autorisations"]) found.push_back(record["label"]);
    return found;
  };
  f.state.account_id->set("acc-2");
  f.turn_at(5s);
  EXPECT_EQ(labels(), std::vector<std::string>{"Autre"});
  ASSERT_TRUE(write_autorisations(f.home.permissions(), "acc-2", {}));
  f.turn_at(6s);
  EXPECT_EQ(labels(), std::vector<std::string>{});
  f.state.account_id->set("acc-1");
  f.turn_at(7s);
  EXPECT_EQ(labels(), std::vector<std::string>{"Projet"});
}

TEST(ControlLoop, ACommandThatThrowsIsAcknowledgedWithAnError) {
  struct Case {
    const char* action;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"undo", kConfigCommandOutOfMemory},
      {"keep", kConfigCommandFailed},
      {"authorize", kConfigCommandFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    LoopFixture f;
    f.service.enqueue("POST", kControl,
                      json(Json{{"command", {{"id", "c-1"}, {"action", c.action}, {"args", Json::object()}}}}.dump()));
    f.turn_at(1s);
    ASSERT_EQ(f.commands.size(), 1u);
    f.turn_at(2s);
    EXPECT_EQ(f.last_status()["ackId"], "c-1");
    EXPECT_EQ(f.last_status()["error"], std::string(c.error));
    // A command that succeeds afterwards is acknowledged without the earlier error.
    f.service.enqueue("POST", kControl, json(R"({"command":{"id":"c-2","action":"stop","args":{}}})"));
    f.turn_at(3s);
    f.turn_at(4s);
    EXPECT_EQ(f.last_status()["ackId"], "c-2");
    EXPECT_TRUE(f.last_status()["error"].is_null());
  }
}

TEST(ControlLoop, ProgramHandlersSendTheJournalsAndRunCommands) {
  LoopFixture f;
  ControlLoopHooks hooks;  // the program's own journal listing and command handler
  hooks.available_now = [](const Availability&) { return false; };
  hooks.now = [&f] { return f.clock; };
  ControlLoop loop(nullptr, f.state, std::move(hooks), kT0);
  const std::string past = new_uuid_v4();
  fs::create_directories(f.home.backups() / past);
  std::ofstream(f.home.backups() / past / "journal.json") << R"({"entrees":[{"op":"delete","path":"a.txt"}]})";
  std::ofstream(f.home.backups() / past / "meta.json") << R"({"accountId":"acc-1","root":"/r"})";
  f.service.enqueue("POST", kControl, json(R"({"command":{"id":"c-1","action":"oublier","args":{}}})"));

  f.clock = kT0 + 1s;
  loop.turn(f.clock);
  EXPECT_EQ(to_json_text(f.last_status()["journals"]),
            R"([{"apercu":[{"from":null,"op":"delete","path":"a.txt","to":null}],"creations":0,"deplacements":0,)"
            R"("dossier":"/r","mission":")" + past + R"(","modifications":0,"suppressions":1,"total":1}])");
  f.clock = kT0 + 2s;
  loop.turn(f.clock);
  EXPECT_EQ(f.last_status()["ackId"], "c-1");
  EXPECT_EQ(f.last_status()["error"], "Dossier inconnu");
  EXPECT_EQ(f.last_status()["journals"].size(), 1u);
}

TEST(ControlLoop, ReadsEveryFormOfAnswer) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool contact;  // the answer counts (and without a task session stops the held one)
    std::optional<std::string> session_after;
    bool mission_after;
    std::size_t requests_started;
  };
  const std::string M = "@M@";  // replaced by the mission id
  std::vector<Case> cases = {
      {"empty object", json("{}"), true, std::nullopt, false, 0},
      {"JSON null", json("null"), true, std::nullopt, false, 0},
      {"JSON array", json("[]"), true, std::nullopt, false, 0},
      {"not JSON", FakeAnswer{200, "<html>", "text/html", 0ms, {}}, false, "S", true, 0},
      {"server error", FakeAnswer{500, "{}", "application/json", 0ms, {}}, false, "S", true, 0},
      {"redirect not followed", FakeAnswer{302, "{}", "application/json", 0ms, {{"Location", "/elsewhere"}}}, false,
       "S", true, 0},
      {"late answer", FakeAnswer{200, "{}", "application/json", 5500ms, {}}, false, "S", true, 0},
      {"session id of another type",
       json(R"({"task":{"status":"running","grantId":"@M@","sessionId":12}})"), true, std::nullopt, false, 0},
      {"task of another type", json(R"({"task":"running"})"), true, std::nullopt, false, 0},
      {"status of another type keeps the mission, releases the session",
       json(R"({"task":{"status":5,"grantId":"@M@","sessionId":"S"}})"), true, std::nullopt, true, 0},
      {"numeric request id ignored",
       json(R"({"task":{"status":"running","grantId":"@M@","sessionId":"S2","request":{"requestId":7}}})"), true,
       "S2", true, 0},
      {"null request", json(R"({"task":{"status":"running","grantId":"@M@","sessionId":"S","request":null}})"),
       true, "S", true, 0},
      {"request without action or args",
       json(R"({"task":{"status":"running","grantId":"@M@","sessionId":"S","request":{"requestId":"r1"}}})"), true,
       "S", true, 1},
      {"another grant id", json(R"({"task":{"status":"running","grantId":"x","sessionId":"S9","request":{"requestId":"r"}}})"),
       true, "S", true, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    std::string id = f.start_mission_now();
    f.state.session_id->set("S");
    for (std::size_t at; (at = c.answer.body.find(M)) != std::string::npos;) c.answer.body.replace(at, M.size(), id);
    f.service.enqueue("POST", kControl, c.answer);
    f.turn_at(1s);
    EXPECT_EQ(f.state.session_id->get(), c.session_after);
    EXPECT_EQ(f.state.current_mission->get().has_value(), c.mission_after);
    EXPECT_EQ(f.cancels(), (c.contact && !c.session_after && !c.mission_after) ? 1u : 0u);
    ASSERT_EQ(f.started.size(), c.requests_started);
    if (!f.started.empty()) {
      EXPECT_EQ(f.started[0].operation.action, "");
      EXPECT_TRUE(f.started[0].operation.args.is_null());
      EXPECT_EQ(f.started[0].operation.mission_id, id);
      EXPECT_EQ(f.started[0].session_id, "S");
      EXPECT_EQ(f.started[0].request_id, "r1");
    }
    EXPECT_EQ(f.service.requests_to("POST", "/elsewhere").size(), 0u);
  }
}

TEST(ControlLoop, SilenceRuleAndAutomaticStartAtTheFifteenSecondEdge) {
  LoopFixture f;
  f.service.set_default("POST", kControl, FakeAnswer{503, "{}", "application/json", 0ms, {}});
  f.state.grant->set(Grant{.files = true});

  // Fewer than 15 whole seconds of silence: the grant in force starts a mission by itself.
  f.turn_at(14999ms);
  ASSERT_TRUE(f.state.current_mission->get());
  f.state.session_id->set("S");
  f.turn_at(15000ms);
  EXPECT_TRUE(f.state.current_mission->get()) << "15.000 s is not more than 15 s";
  EXPECT_EQ(f.cancels(), 0u);
  f.turn_at(15001ms);
  EXPECT_FALSE(f.state.current_mission->get());
  EXPECT_EQ(f.cancels(), 1u);
  // Still silent: no new start while the last contact is 15 s or more in the past, no second cancel.
  f.turn_at(20s);
  EXPECT_FALSE(f.state.current_mission->get());
  EXPECT_EQ(f.cancels(), 1u);
  // An answer is contact again; the next turn starts the mission.
  f.service.enqueue("POST", kControl, json("{}"));
  f.turn_at(21s);
  f.turn_at(22s);
  EXPECT_TRUE(f.state.current_mission->get());
}

TEST(ControlLoop, ContactAndTheDeadlineDateFromTheAnswerNotFromTheTurnStart) {
  LoopFixture f;
  std::string id = f.start_mission_now();
  f.state.session_id->set("S1");
  f.post_takes = 4s;  // the service answers 4 s after the turn began
  f.service.enqueue("POST", kControl, json(running(id, "S1")));
  f.turn_at(10s);
  EXPECT_EQ(f.state.current_mission->get()->deadline, kT0 + 14s + 60min) << "pushed from when the answer came";
  EXPECT_EQ(f.state.active_ms->get(), 10000u);

  // Silent from then on: the rule counts from the answer at 14 s, not from the turn at 10 s.
  f.post_takes = 0s;
  f.service.set_default("POST", kControl, FakeAnswer{503, "{}", "application/json", 0ms, {}});
  f.turn_at(29s);
  EXPECT_TRUE(f.state.current_mission->get()) << "15.000 s since the answer is not more than 15 s";
  EXPECT_EQ(f.cancels(), 0u);
  f.turn_at(29001ms);
  EXPECT_FALSE(f.state.current_mission->get());
  EXPECT_EQ(f.cancels(), 1u);
}

TEST(ControlLoop, AStaleGrantIsJudgedWhenTheAnswerArrives) {
  LoopFixture f;
  std::string id = f.start_mission_now();
  f.state.current_mission->with([](std::optional<Mission>& m) { m->deadline = kT0 + 10s; });
  f.post_takes = 2s;  // the deadline passes while the status is in flight
  f.service.enqueue("POST", kControl, json(running(id, "S1", R"({"requestId":"r1"})")));
  f.turn_at(9s);
  EXPECT_EQ(f.last_status()["grantId"], id) << "still running when the status was built";
  EXPECT_FALSE(f.state.session_id->get()) << "the mission's deadline had passed when the answer came";
  EXPECT_TRUE(f.started.empty());
  ASSERT_TRUE(f.state.current_mission->get());
  EXPECT_EQ(f.state.current_mission->get()->deadline, kT0 + 10s) << "a passed deadline is left alone";
}

TEST(ControlLoop, GateHoldsEverythingWhileSignedOut) {
  LoopFixture f;
  f.state.control_enabled->set(false);
  f.state.grant->set(Grant{.files = true});
  f.turn_at(1s);
  f.turn_at(60s);
  EXPECT_TRUE(f.statuses().empty());
  EXPECT_FALSE(f.state.current_mission->get());
  // Signed in after a long while: the first turn starts the mission before any answer came.
  f.service.set_default("POST", kControl, FakeAnswer{503, "{}", "application/json", 0ms, {}});
  f.state.control_enabled->set(true);
  f.turn_at(61s);
  EXPECT_TRUE(f.state.current_mission->get());
  EXPECT_EQ(f.statuses().size(), 1u);
}

TEST(ControlLoop, RequestIdsRunOncePerSession) {
  LoopFixture f;
  std::string id = f.start_mission_now();
  std::string r1 = R"({"requestId":"r1","action":"files.read","args":{"path":"a.txt"}})";
  f.service.enqueue("POST", kControl, json(running(id, "S1", r1)));
  f.service.enqueue("POST", kControl, json(running(id, "S1", r1)));
  f.service.enqueue("POST", kControl, json(running(id, "S2", r1)));
  f.turn_at(1s);
  f.turn_at(2s);
  ASSERT_EQ(f.started.size(), 1u);
  EXPECT_EQ(f.started[0].operation.action, "files.read");
  EXPECT_EQ(f.started[0].operation.args, Json({{"path", "a.txt"}}));
  f.turn_at(3s);
  ASSERT_EQ(f.started.size(), 2u);
  EXPECT_EQ(f.started[1].session_id, "S2");
  EXPECT_EQ(f.state.session_id->get(), "S2");
}

TEST(ControlLoop, ACommandTakesTheWholeAnswerAfterTheActiveTime) {
  LoopFixture f;
  std::string id = f.start_mission_now();
  auto deadline = f.state.current_mission->get()->deadline;
  Json answer = Json::parse(running(id, "S1", R"({"requestId":"r1","action":"files.list","args":{}})"));
  answer["command"] = {{"id", 17}, {"action", "stop"}};
  f.service.enqueue("POST", kControl, json(answer.dump()));
  f.service.enqueue("POST", kControl, json(running(id, "S1", R"({"requestId":"r1"})")));
  f.turn_at(2s);
  EXPECT_EQ(f.state.active_ms->get(), 2000u);
  EXPECT_EQ(f.state.current_mission->get()->deadline, deadline + 2s);
  ASSERT_EQ(f.commands.size(), 1u);
  EXPECT_TRUE(f.started.empty());
  EXPECT_FALSE(f.state.session_id->get());
  f.turn_at(3s);
  EXPECT_EQ(f.statuses().back().body.find(R"("ackId":"")") != std::string::npos, true);
  EXPECT_EQ(f.started.size(), 1u) << "the request comes again and runs then";
}

TEST(ControlLoop, ActiveTimeLimitDropsTheGrant) {
  LoopFixture f;
  f.state.availability->with([](Availability& a) { a.activeMinutes = 1; });
  f.state.grant->set(Grant{.files = true});
  f.turn_at(0s);  // starts the mission from the grant
  std::string id = f.state.current_mission->get()->id;
  f.state.session_id->set("S1");
  f.service.set_default("POST", kControl, json(running(id, "S1")));
  for (auto at = 10s; at <= 50s; at += 10s) f.turn_at(at);  // answered every 10 s: no silence
  f.turn_at(59999ms);
  EXPECT_EQ(f.state.active_ms->get(), 59999u);
  EXPECT_TRUE(f.state.current_mission->get());
  f.turn_at(60s);
  EXPECT_FALSE(f.state.current_mission->get());
  EXPECT_FALSE(f.state.grant->get());
  EXPECT_EQ(f.cancels(), 1u);
  f.turn_at(61s);
  EXPECT_FALSE(f.state.current_mission->get()) << "no grant left to start from";
}

TEST(ControlLoop, AHeldSessionWithoutATaskIsCancelled) {
  LoopFixture f;
  f.start_mission_now();
  f.turn_at(1s);  // {} with no session held: nothing changes
  EXPECT_TRUE(f.state.current_mission->get());
  EXPECT_EQ(f.cancels(), 0u);
  f.state.session_id->set("S1");
  f.turn_at(2s);
  EXPECT_FALSE(f.state.current_mission->get());
  EXPECT_EQ(f.cancels(), 1u);
  EXPECT_EQ(f.service.requests_to("POST", kCancel)[0].body, R"({"sessionId":"S1"})");
}

TEST(ControlLoop, ScheduleFlagAndExpiredMissionInTheStatus) {
  LoopFixture f(/*available=*/false);
  f.state.grant->set(Grant{.files = true});
  f.turn_at(1s);
  EXPECT_FALSE(f.state.current_mission->get());
  EXPECT_EQ(f.last_status()["schedule"], true);
  // A mission whose deadline has passed is not shown.
  MissionEnvironment env = system_mission_environment();
  env.steady_now = [] { return kT0; };
  ASSERT_TRUE(start_mission(env, f.state, Grant{.files = true}));
  f.turn_at(2h);
  EXPECT_EQ(f.last_status()["grantId"], "");
  EXPECT_EQ(f.last_status()["schedule"], true);
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// `depth` objects nested under the key "k" around 1.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"k":)";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(ControlLoop, AnAnswerTooDeepOrTooLongIsDroppedLikeOneThatIsNotJson) {
  struct Case {
    const char* name;
    std::string args;  // of the task's request and of the command
    std::string padding;
    bool read;
  };
  const Case cases[] = {
      {"arguments at the nesting bound", nested_objects(kMaxJsonDepth - 6), "", true},
      {"arguments nested 200 000 deep", nested_objects(200000), "", false},
      {"an answer within the size bound", "{}", std::string(1 << 20, 'x'), true},
      {"an answer over the size bound", "{}", std::string(kServiceAnswerMaxBytes, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    std::string id = f.start_mission_now();
    f.state.session_id->set("S");
    // Written by hand: a value this deep cannot even be copied.
    const std::string request = R"({"requestId":"r1","action":"files.list","args":)" + c.args + "}";
    const std::string task = R"({"status":"running","grantId":")" + id + R"(","sessionId":"S","request":)" + request + "}";
    f.service.enqueue("POST", kControl,
                      json(R"({"task":)" + task + R"(,"command":{"id":"c1","action":"stop","args":)" + c.args +
                           R"(},"pad":")" + c.padding + "\"}"));
    f.service.enqueue("POST", kControl, json(R"({"task":)" + task + R"(,"pad":")" + c.padding + "\"}"));
    f.turn_at(1s);
    f.turn_at(2s);
    // Read: the command runs, then the request starts; dropped: neither, as for an answer "<html>".
    EXPECT_EQ(f.commands.size(), c.read ? 1u : 0u);
    ASSERT_EQ(f.started.size(), c.read ? 1u : 0u);
    if (c.read) {
      EXPECT_EQ(to_json_text(f.started[0].operation.args), c.args);
    }
    EXPECT_EQ(f.state.session_id->get(), "S");
    EXPECT_TRUE(f.state.current_mission->get().has_value());
  }
}

}  // namespace
}  // namespace talvo
