#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/state.hpp"
#include "operations/executor.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/terminal_env.hpp"
#include "util/uuid.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kRefused = "Refusé par l'utilisateur : rien n'a été fait.";
const std::string kMissionParagraph =
    "\n\n« Pour cette mission » autorise aussi les prochaines commandes de cette mission, dans le dossier déjà "
    "autorisé. Les commandes destructrices resteront demandées. Le choix prend fin avec la mission et n'est pas "
    "mémorisé pour les suivantes.";
const std::vector<std::string> kThreeButtons{"Cette commande", "Pour cette mission", "Refuser"};

class Executor : public ::testing::Test {
 protected:
  Executor() {
    testing::use_test_shells();
    fs::create_directories(root());
    Mission mission;
    mission.id = new_uuid_v4();
    mission.root = root();
    mission.folder = temp.path / "sauvegardes" / mission.id;
    mission.deadline = std::chrono::steady_clock::now() + 1h;
    mission.idle_duration = 3600s;
    mission.terminal = true;
    mission.files = true;
    state.current_mission->set(mission);
    state.session_id->set("session-1");
  }

  fs::path root() const { return temp.path / "racine"; }
  Mission mission() const { return *state.current_mission->get(); }
  void edit_mission(const std::function<void(Mission&)>& edit) {
    state.current_mission->with([&](std::optional<Mission>& m) { edit(*m); });
  }

  ExecutorPorts ports() {
    return ExecutorPorts{dialogs, CheckContext{system_path_context(), {}, [](const Availability&) { return true; }},
                         node_worker, uia_helper, explorer};
  }
  std::expected<Json, std::string> execute(const std::string& action, Json args) {
    return execute_operation(nullptr, clone_state(state), Operation{mission().id, action, std::move(args)}, ports());
  }
  std::expected<Json, std::string> run(const std::string& command, Json extra = Json::object()) {
    extra["command"] = command;
    extra["shell"] = "bash";
    return execute("terminal.run", extra);
  }
  std::string log() const { return testing::read_text(mission().folder / "terminal.log"); }

  testing::TempFolder temp;
  State state = new_state(nullptr, nullptr, "https://talvo.test");
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  std::function<OperationResult(AppHandlePtr, State, const Mission&, const Operation&)> node_worker;
  std::function<OperationResult(AppHandlePtr, State, const Json&)> uia_helper;
  std::function<std::expected<std::optional<Json>, std::string>(const std::string&, AppHandlePtr, State, const Operation&)>
      explorer;
};

TEST_F(Executor, NoMissionIsRefusedBeforeAnything) {
  const std::string id = mission().id;
  state.current_mission->set(std::nullopt);
  auto result = execute_operation(nullptr, clone_state(state), Operation{id, "terminal.run", {{"command", "touch x"}}},
                                  ports());
  EXPECT_EQ(result, std::unexpected(std::string("Desktop désactivé")));
  EXPECT_TRUE(dialogs->asked().empty());
}

TEST_F(Executor, EachDialogAnswer) {
  struct Case {
    const char* command;
    std::optional<std::string> answer;
    bool runs;
    bool approval_stored;
  };
  const std::vector<Case> cases = {
      {"echo a", "Cette commande", true, false},
      {"echo a", "Pour cette mission", true, true},
      {"echo a", "Refuser", false, false},
      {"echo a", std::nullopt, false, false},
      {"echo 'git push --force'", "yes", true, false},
      {"echo 'git push --force'", "no", false, false},
      {"echo 'git push --force'", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    state.terminal_approval->set(std::nullopt);
    dialogs = std::make_shared<testing::ScriptedDialogs>();
    dialogs->answer(c.answer);
    auto result = run(c.command);
    const std::string label = std::string(c.command) + " / " + c.answer.value_or("(fermé)");
    if (c.runs) {
      ASSERT_TRUE(result) << label << ": " << result.error();
      EXPECT_EQ((*result)["result"]["exitCode"], 0) << label;
    } else {
      EXPECT_EQ(result, std::unexpected(kRefused)) << label;
    }
    ASSERT_EQ(dialogs->asked().size(), 1u) << label;
    const auto asked = dialogs->asked()[0];
    EXPECT_EQ(asked.title, "Talvo Desktop — confirmation");
    EXPECT_EQ(asked.level, MessageLevel::Warning);
    const bool destructive = std::string(c.command).find("--force") != std::string::npos;
    EXPECT_EQ(asked.buttons, destructive ? std::vector<std::string>{} : kThreeButtons) << label;
    EXPECT_EQ(asked.text.ends_with(kMissionParagraph), !destructive) << label;
    EXPECT_TRUE(asked.text.starts_with("L'agent veut exécuter sur ce PC (bash), dans « racine »")) << asked.text;
    const auto approval = state.terminal_approval->get();
    EXPECT_EQ(approval.has_value(), c.approval_stored) << label;
    if (approval) {
      EXPECT_EQ(*approval, (TerminalApproval{mission().id, "session-1"}));
    }
  }
}

TEST_F(Executor, StandingApprovalHoldsOnlyForItsMissionAndSession) {
  struct Case {
    const char* name;
    std::optional<TerminalApproval> approval;
    std::optional<std::string> session;
    bool asks;
  };
  const std::string id = mission().id;
  const std::vector<Case> cases = {
      {"valid", TerminalApproval{id, "session-1"}, "session-1", false},
      {"none stored", std::nullopt, "session-1", true},
      {"another mission", TerminalApproval{new_uuid_v4(), "session-1"}, "session-1", true},
      {"empty session id", TerminalApproval{id, ""}, "", true},
      {"session changed", TerminalApproval{id, "session-1"}, "session-2", true},
      {"no session now", TerminalApproval{id, "session-1"}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    dialogs = std::make_shared<testing::ScriptedDialogs>();
    dialogs->answer("Cette commande");
    state.terminal_approval->set(c.approval);
    state.session_id->set(c.session);
    auto result = run("echo ok");
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(dialogs->asked().size(), c.asks ? 1u : 0u) << c.name;
  }
  // A destructive command still asks under a valid approval.
  dialogs = std::make_shared<testing::ScriptedDialogs>();
  dialogs->answer("no");
  state.terminal_approval->set(TerminalApproval{id, "session-1"});
  state.session_id->set("session-1");
  EXPECT_EQ(run("git reset --hard"), std::unexpected(kRefused));
  EXPECT_EQ(dialogs->asked().size(), 1u);
}

TEST_F(Executor, ForThisMissionNeedsTheSameServiceSession) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no session before or after", std::nullopt, std::nullopt, "Mission arrêtée"},
      {"session appeared", std::nullopt, "session-2", "Mission changée pendant la confirmation"},
      {"session dropped", "session-1", std::nullopt, "Mission changée pendant la confirmation"},
      {"session replaced", "session-1", "session-2", "Mission changée pendant la confirmation"},
  };
  for (const Case& c : cases) {
    state.terminal_approval->set(std::nullopt);
    state.session_id->set(c.before);
    dialogs = std::make_shared<testing::ScriptedDialogs>();
    dialogs->answer("Pour cette mission");
    dialogs->while_open = [this, after = c.after] { state.session_id->set(after); };
    EXPECT_EQ(run("touch ran"), std::unexpected(c.error)) << c.name;
    EXPECT_FALSE(state.terminal_approval->get().has_value()) << c.name;
    EXPECT_FALSE(fs::exists(root() / "ran")) << c.name;
  }
  EXPECT_FALSE(fs::exists(mission().folder / "terminal.log"));
}

TEST_F(Executor, MissionStoppedOrReplacedWhileTheDialogIsOpen) {
  const Mission original = mission();
  dialogs->answer("Cette commande");
  dialogs->while_open = [this] { state.current_mission->set(std::nullopt); };
  EXPECT_EQ(run("touch ran"), std::unexpected(std::string("Mission arrêtée")));

  Mission replacement = original;
  replacement.id = new_uuid_v4();
  state.current_mission->set(original);
  dialogs->answer("Cette commande");
  dialogs->while_open = [this, replacement] { state.current_mission->set(replacement); };
  EXPECT_EQ(execute_operation(nullptr, clone_state(state),
                              Operation{original.id, "terminal.run", {{"command", "touch ran"}, {"shell", "bash"}}},
                              ports()),
            std::unexpected(std::string("Mission désactivée ou expirée")));
  EXPECT_FALSE(fs::exists(root() / "ran"));
}

TEST_F(Executor, WholePcMissionRunsTwoHundredCommands) {
  edit_mission([](Mission& m) {
    m.poste = true;
    m.terminal_auto = true;
  });
  state.pc_command_count->set(198);
  ASSERT_TRUE(run("true"));
  // A command that cannot start still counts.
  EXPECT_FALSE(execute("terminal.run", {{"command", "true"}, {"shell", "cmd"}, {"cwd", "absent"}}));
  EXPECT_EQ(state.pc_command_count->get(), 199u);
  ::setenv("ComSpec", "/nonexistent/cmd", 1);
  EXPECT_FALSE(execute("terminal.run", {{"command", "true"}, {"shell", "cmd"}}));
  EXPECT_EQ(state.pc_command_count->get(), 200u);
  EXPECT_EQ(run("true"), std::unexpected(std::string("Limite de 200 commandes PC atteinte pour cette mission : "
                                                     "arrêtez-la et en relancer une nouvelle si le travail continue.")));
  EXPECT_EQ(state.pc_command_count->get(), 200u);

  // No limit in a folder mission.
  edit_mission([](Mission& m) { m.poste = false; });
  state.pc_command_count->set(500);
  EXPECT_TRUE(run("true"));
  EXPECT_EQ(state.pc_command_count->get(), 500u);
}

TEST_F(Executor, WorkFolderMustExist) {
  edit_mission([](Mission& m) { m.terminal_auto = true; });
  fs::create_directories(root() / "src");
  auto inside = execute("terminal.run", {{"command", "pwd"}, {"shell", "bash"}, {"cwd", "src"}});
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ((*inside)["result"]["cwd"], "src");
  EXPECT_EQ((*inside)["result"]["output"], fs::canonical(root() / "src").string() + "\n");
  EXPECT_EQ(execute("terminal.run", {{"command", "pwd"}, {"cwd", "absent"}}),
            std::unexpected(std::string("Dossier de travail introuvable : absent")));
}

TEST(TerminalWait, WaitMsIsCappedAndTyped) {
  EXPECT_EQ(terminal_wait_ms({{"waitMs", 20000}}, 3000), 15000u);
  EXPECT_EQ(terminal_wait_ms({{"waitMs", "5"}}, 3000), 3000u);
  EXPECT_EQ(terminal_wait_ms({{"waitMs", -5}}, 1000), 1000u);
  EXPECT_EQ(terminal_wait_ms({{"waitMs", 2.5}}, 1000), 1000u);
  EXPECT_EQ(terminal_wait_ms({{"waitMs", 0}}, 1000), 0u);
  EXPECT_EQ(terminal_wait_ms(Json::object(), 3000), 3000u);
}

TEST_F(Executor, BackgroundRoadAndJobs) {
  edit_mission([](Mission& m) { m.terminal_auto = true; });
  auto started = execute("terminal.start", {{"command", "echo go; sleep 30"}, {"shell", "bash"}, {"waitMs", 300}});
  ASSERT_TRUE(started) << started.error();
  const Json& r = (*started)["result"];
  EXPECT_EQ(r["running"], true);
  EXPECT_GE(r["elapsedMs"].get<std::uint64_t>(), 300u);
  EXPECT_LT(r["elapsedMs"].get<std::uint64_t>(), 1500u);
  EXPECT_EQ(r["output"], "go\n");
  const std::string id = r["id"];
  EXPECT_EQ(state.jobs->get().size(), 1u);  // stays listed until the mission stops

  auto read = execute("terminal.read", {{"id", id}, {"waitMs", 0}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["result"]["running"], true);
  auto stopped = execute("terminal.stop", {{"id", id}});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["result"]["exitCode"], 1);
  EXPECT_EQ(execute("terminal.stop", {{"id", id}}), std::unexpected(std::string("Commande d'arrière-plan inconnue")));

  // A foreground command is listed only while it runs.
  auto during = execute("terminal.run", {{"command", "true"}, {"shell", "bash"}});
  ASSERT_TRUE(during);
  EXPECT_EQ(state.jobs->get().size(), 1u);
}

TEST_F(Executor, TerminalLogLines) {
  edit_mission([](Mission& m) { m.terminal_auto = true; });
  const std::string canonical_root = fs::canonical(root()).string();
  ASSERT_TRUE(run("echo a\r\n  exit 0"));
  ASSERT_TRUE(execute("terminal.start", {{"command", "sleep 5"}, {"shell", "bash"}, {"waitMs", 0}}));
  ASSERT_FALSE(execute("terminal.run", {{"command", "true"}, {"cwd", "absent"}}));  // refused before the run
  ::setenv("PATH", "/nonexistent", 1);
  ASSERT_FALSE(run("echo b"));
  ASSERT_FALSE(execute("terminal.read", {{"id", new_uuid_v4()}}));  // never logged

  const std::string text = log();
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  ASSERT_EQ(lines.size(), 3u) << text;
  auto fields = [](const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0, tab;
    while ((tab = line.find('\t', start)) != std::string::npos) {
      out.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    out.push_back(line.substr(start));
    return out;
  };
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  for (const auto& line : lines) {
    const auto ts = std::stoll(fields(line)[0]);
    EXPECT_LE(std::llabs(ts - now.count()), 60) << line;
    EXPECT_EQ(fields(line)[1], "cwd=" + canonical_root);
  }
  const auto run_line = fields(lines[0]);
  ASSERT_EQ(run_line.size(), 5u);
  EXPECT_EQ(run_line[2], "exit=0");
  ASSERT_TRUE(run_line[3].ends_with("ms")) << run_line[3];
  EXPECT_LT(std::stoull(run_line[3]), 10000u) << run_line[3];
  EXPECT_EQ(run_line[4], "echo a    exit 0");
  const auto start_line = fields(lines[1]);
  EXPECT_EQ(std::vector<std::string>(start_line.begin() + 2, start_line.end()),
            (std::vector<std::string>{"exit=null", "0ms", "sleep 5"}));
  const auto refused_line = fields(lines[2]);
  EXPECT_EQ(std::vector<std::string>(refused_line.begin() + 2, refused_line.end()),
            (std::vector<std::string>{
                "refus=Git Bash introuvable sur ce PC : utilisez PowerShell (par défaut) ou installez Git pour Windows",
                "echo b"}));
}

TEST_F(Executor, FinalCheckAndHelperReplies) {
  edit_mission([](Mission& m) { m.files = true; });
  Json reply;
  bool stop_during = false;
  node_worker = [&](AppHandlePtr, State s, const Mission& copy, const Operation& op) -> OperationResult {
    EXPECT_EQ(copy.id, op.mission_id);
    if (stop_during) s.current_mission->set(std::nullopt);
    return reply;
  };
  struct Case {
    Json reply;
    std::expected<Json, std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"ok", false}}, std::unexpected(std::string("Échec local"))},
      {{{"ok", false}, {"error", "x"}}, std::unexpected(std::string("x"))},
      {{{"ok", false}, {"error", 3}}, std::unexpected(std::string("Échec local"))},
      {{{"ok", "false"}}, Json{{"ok", "false"}}},
      {{{"ok", true}, {"result", {1, 2}}}, Json{{"ok", true}, {"result", {1, 2}}}},
      {Json::array({false}), Json::array({false})},
  };
  for (const Case& c : cases) {
    reply = c.reply;
    EXPECT_EQ(execute("files.read", {{"path", "a.txt"}}), c.expected) << c.reply.dump();
  }
  // A mission stopped while its operation ran: the value is discarded.
  reply = {{"ok", true}};
  stop_during = true;
  EXPECT_EQ(execute("files.read", {{"path", "a.txt"}}), std::unexpected(std::string("Mission arrêtée")));
}

TEST_F(Executor, OperationsWithoutTheirHelperAreUnavailable) {
  // Refused before any dialog: files.delete would otherwise ask.
  EXPECT_EQ(execute("files.delete", {{"path", "a.txt"}}), std::unexpected(std::string(kOperationUnavailable)));
  fs::create_directories(root());
  EXPECT_EQ(execute("files.open", {{"path", "a.docx"}}), std::unexpected(std::string(kOperationUnavailable)));
  EXPECT_TRUE(dialogs->asked().empty());
  // The check still comes first.
  EXPECT_EQ(execute("browser.navigate", {{"url", "https://a.test"}}),
            std::unexpected(std::string("Capacité non autorisée pour cette mission")));
}

TEST_F(Executor, WindowRequestsUseTheGrant) {
  edit_mission([](Mission& m) {
    m.windows[1234] = Json{{"pid", 1234}, {"exe", "C:\\excel.exe"}, {"handle", 77}, {"title", "Classeur"}};
  });
  Json sent;
  uia_helper = [&sent](AppHandlePtr, State, const Json& request) -> OperationResult {
    sent = request;
    return Json{{"ok", true}, {"result", "fait"}};
  };
  auto result = execute("ui.snapshot", {{"pid", 1234}, {"exe", "faux.exe"}, {"started", "x"}, {"depth", 2}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(sent, (Json{{"depth", 2},
                        {"exe", "C:\\excel.exe"},
                        {"handle", 77},
                        {"mission", mission().id},
                        {"op", "snapshot"},
                        {"pid", 1234},
                        {"started", nullptr}}));
  // A process id above 32 bits is never cut down to a granted one.
  sent = nullptr;
  EXPECT_FALSE(execute("ui.snapshot", {{"pid", 4294967296ull + 1234}}));
  EXPECT_TRUE(sent.is_null());
}

TEST_F(Executor, DocumentWindows) {
  edit_mission([](Mission& m) { m.documents = true; });
  fs::create_directories(root() / "dossier.docx");
  std::ofstream(root() / "note.docx") << "x";
  std::optional<Json> window;
  bool replace_mission = false;
  explorer = [&](const std::string& full, AppHandlePtr, State s, const Operation&)
      -> std::expected<std::optional<Json>, std::string> {
    EXPECT_EQ(full, fs::canonical(root()).string() + "/note.docx");
    if (replace_mission) s.current_mission->with([](std::optional<Mission>& m) { m->id = new_uuid_v4(); });
    return window;
  };
  auto ask_yes = [this] {
    dialogs = std::make_shared<testing::ScriptedDialogs>();
    dialogs->answer("yes");
  };
  ask_yes();
  EXPECT_EQ(execute("files.open", {{"path", "dossier.docx"}}), std::unexpected(std::string("Document introuvable")));

  ask_yes();
  auto unverified = execute("files.open", {{"path", "note.docx"}});
  ASSERT_TRUE(unverified) << unverified.error();
  EXPECT_EQ((*unverified)["result"]["verified"], false);
  EXPECT_EQ((*unverified)["result"]["opened"], "note.docx");

  for (Json pid : {Json(4294967296ull + 7), Json(-1), Json("7"), Json(nullptr)}) {
    ask_yes();
    window = Json{{"pid", pid}, {"title", "Note"}};
    EXPECT_EQ(execute("files.open", {{"path", "note.docx"}}), std::unexpected(std::string("PID absent"))) << pid;
  }
  EXPECT_TRUE(mission().windows.empty());

  ask_yes();
  window = Json{{"pid", 7}, {"title", "Note"}};
  auto opened = execute("files.open", {{"path", "note.docx"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, (Json{{"ok", true}, {"result", {{"opened", "note.docx"}, {"pid", 7}, {"title", "Note"}, {"verified", true}}}}));
  EXPECT_EQ(mission().windows.at(7), *window);

  ask_yes();
  replace_mission = true;
  EXPECT_EQ(execute("files.open", {{"path", "note.docx"}}), std::unexpected(std::string("Mission arrêtée")));
}

TEST(ProgramPorts, ScheduleVerdictIsTheLocalClock) {
  ExecutorPorts ports = program_executor_ports();
  Availability past = default_availability();
  past.mode = "once";
  past.from = 1000;
  past.until = 2000;
  EXPECT_FALSE(ports.check.available_now(past));
  EXPECT_TRUE(ports.check.available_now(default_availability()));
  EXPECT_TRUE(ports.dialogs);
}

}  // namespace
}  // namespace talvo
