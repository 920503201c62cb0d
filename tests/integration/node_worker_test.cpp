// The Node worker client against the fake worker of tests/fixtures/fake-worker, a real Node process
// whose behaviour each request chooses through its "fake" argument.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/state.hpp"
#include "operations/executor.hpp"
#include "operations/helper_process.hpp"
#include "operations/missions.hpp"
#include "operations/node_worker.hpp"
#include "operations/policy/operation_check.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/terminal_env.hpp"
#include "support/worker_app.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kNoStderr =
    "Aucune sortie d'erreur ; si l'opération a duré plus de 30 s, le délai l'a interrompue.";

class NodeWorkerClient : public ::testing::Test {
 protected:
  NodeWorkerClient() {
    fs::create_directories(temp.path / "racine");
    start_new_mission();
  }

  void start_new_mission() {
    Mission mission;
    mission.id = new_uuid_v4();
    mission.root = temp.path / "racine";
    mission.folder = temp.path / "sauvegardes" / mission.id;
    mission.origins = {"https://a.example", "https://b.example:8443"};
    mission.deadline = std::chrono::steady_clock::now() + 1h;
    mission.idle_duration = 3600s;
    mission.files = true;
    mission.browser_mcp = true;
    mission_id = mission.id;
    state.current_mission->set(mission);
  }
  Mission mission() const { return *state.current_mission->get(); }

  // A longer settling time than the program's, so that a dying worker has surely ended on a loaded
  // machine before it is described. Each request's watchdog is armed with the time-out the client
  // chose (recorded in `armed`), cut down to `watchdog_limit` so that a stuck worker ends within the
  // test's time.
  NodeWorkerSettings settings() {
    NodeWorkerSettings s{check, {}, 1s};
    s.arm_watchdog = [this](platform::JobHandle job, std::chrono::milliseconds chosen) {
      armed.with([&](std::vector<std::chrono::milliseconds>& list) { list.push_back(chosen); });
      return spawn_job_watchdog(std::move(job), std::min(chosen, watchdog_limit.load()));
    };
    return s;
  }
  std::chrono::milliseconds last_armed() {
    return armed.with([](std::vector<std::chrono::milliseconds>& list) { return list.empty() ? 0ms : list.back(); });
  }
  Operation read(Json fake) {
    fake["path"] = "a.txt";
    return Operation{mission_id, "files.read", std::move(fake)};
  }
  std::expected<Json, std::string> run(Json fake) {
    return run_in_node_worker(app, clone_state(state), mission(), read(std::move(fake)), settings());
  }
  // The process id the worker reports (echo).
  int pid_of(const std::expected<Json, std::string>& reply) {
    EXPECT_TRUE(reply) << reply.error();
    return reply ? (*reply)["pid"].get<int>() : -1;
  }

  testing::TempFolder temp;
  std::string mission_id;  // of the latest mission started
  State state = new_state(nullptr, nullptr, "https://talvo.test");
  std::shared_ptr<testing::ResourceApp> app = std::make_shared<testing::ResourceApp>(testing::fake_worker_app_dir());
  CheckContext check{system_path_context(), {}, [](const Availability&) { return true; }};
  std::atomic<std::chrono::milliseconds> watchdog_limit{20s};
  Locked<std::vector<std::chrono::milliseconds>> armed;
};

TEST(NodeWorkerTimeouts, FirstMatchingRowOfTheTable) {
  const std::pair<const char*, int> cases[] = {
      {"document.excel_macro", 215},      {"document.excel_tcd", 180},       {"document.excel_graphique", 180},
      {"document.excel_recalculer", 180}, {"document.access_requete", 180},  {"document.access_schema", 180},
      {"deploy.run", 900},                {"browser.mcp", 900},              {"mcp.local.call", 900},
      {"mcp.local.start", 900},           {"mcp.local.stop", 30},            {"files.read", 30},
      {"document.excel", 30},             {"browser.navigate", 30},          {"Deploy.run", 30},
  };
  for (const auto& [action, seconds] : cases) EXPECT_EQ(worker_timeout(action), std::chrono::seconds(seconds)) << action;
}

TEST(NodeWorkerStderrTail, KeepsItsLast3000BytesOnACharacterBoundary) {
  std::string tail;
  // 4 000 bytes exactly stay whole.
  append_stderr_line(tail, std::string(3999, 'a'));
  EXPECT_EQ(tail.size(), 4000u);
  // One more line passes the bound: the last 3 000 bytes stay, the cut moved past the rest of a
  // two-byte character it fell into.
  std::string accented;
  for (int i = 0; i < 1000; ++i) accented += "é";
  for (const char* last : {"x", "xy"}) {
    std::string t = tail;
    append_stderr_line(t, accented + last);
    EXPECT_TRUE(is_valid_utf8(t));
    EXPECT_LE(t.size(), 3000u);
    EXPECT_GE(t.size(), 2999u);
    EXPECT_TRUE(t.ends_with("é" + std::string(last) + "\n"));
  }
}

TEST_F(NodeWorkerClient, EachRequestIsWatchedForTheTimeOfItsOperation) {
  // Every capability and a deployment target: each operation passes its check and reaches the worker.
  state.current_mission->with([](std::optional<Mission>& m) {
    m->documents = m->browser = m->terminal = m->deploy = true;
    m->deploy_target = DeployTarget{"deploy.example.com", 22, "web", "/home/ana/.ssh/id_ed25519", "/srv/app", ""};
  });
  const Json workbook{{"path", "a.xlsx"}, {"output", "b.xlsx"}};
  const Json access{{"path", "base.accdb"}};
  const struct Case {
    const char* action;
    Json args;
    std::chrono::seconds watched;
  } cases[] = {
      {"document.excel_macro", {{"path", "budget.xlsm"}, {"output", "copie.xlsm"}, {"macro", "Module1.Run"}}, 215s},
      {"document.excel_tcd", workbook, 180s},
      {"document.excel_graphique", workbook, 180s},
      {"document.excel_recalculer", workbook, 180s},
      {"document.access_requete", access, 180s},
      {"document.access_schema", access, 180s},
      {"deploy.run", Json::object(), 900s},
      {"browser.mcp", Json::object(), 900s},
      {"mcp.local.call", Json::object(), 900s},
      {"mcp.local.start", {{"lanceur", "npx"}, {"paquet", "@tools/server-files"}, {"version", "1.2.3"}}, 900s},
      {"mcp.local.stop", Json::object(), 30s},
      {"files.read", {{"path", "a.txt"}}, 30s},
      {"document.excel", {{"path", "a.xlsx"}}, 30s},
      {"browser.navigate", {{"url", "https://a.example"}}, 30s},
  };
  for (const Case& c : cases) {
    auto reply = run_in_node_worker(app, clone_state(state), mission(), Operation{mission_id, c.action, c.args},
                                    settings());
    ASSERT_TRUE(reply) << c.action << ": " << reply.error();
    EXPECT_EQ(parse_json((*reply)["line"].get<std::string>()).value_or(Json())["action"], c.action);
    EXPECT_EQ(last_armed(), c.watched) << c.action;
  }
}

TEST_F(NodeWorkerClient, RequestLineCarriesTheMissionAndTheWorkerIsReused) {
  state.current_mission->with([](std::optional<Mission>& m) {
    m->deploy_target = DeployTarget{"srv.example", 2222, "deploy", "/home/u/.ssh/id", "/var/www/site", ""};
  });
  auto first = run({{"fake", "echo"}});
  ASSERT_TRUE(first) << first.error();
  const Mission m = mission();
  EXPECT_EQ((*first)["line"],
            R"({"action":"files.read","args":{"fake":"echo","path":"a.txt"},"backups":")" + m.folder.string() +
                R"(","browserMcp":true,"deploiement":{"domain":"","host":"srv.example","keyPath":"/home/u/.ssh/id",)"
                R"("port":2222,"remoteDir":"/var/www/site","user":"deploy"},"officeHelper":")" +
                (app->folder / "resources" / "talvo-office.exe").string() +
                R"(","origins":["https://a.example","https://b.example:8443"],"root":")" + m.root.string() + R"("})");

  // The Office helper's path cannot be resolved: the request still goes out, to the same worker.
  app->unresolvable = true;
  state.current_mission->with([](std::optional<Mission>& m) { m->deploy_target.reset(); });
  auto second = run({{"fake", "echo"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(pid_of(second), pid_of(first));
  auto line = parse_json((*second)["line"].get<std::string>());
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["officeHelper"], nullptr);
  EXPECT_EQ((*line)["deploiement"], nullptr);

  // A new worker cannot be started without its resources: the resolver's text.
  start_new_mission();
  EXPECT_EQ(run({{"fake", "echo"}}), std::unexpected(std::string("Dossier des ressources introuvable")));
}

TEST_F(NodeWorkerClient, SilentOrDeadWorkerIsDescribed) {
  struct Case {
    const char* name;
    Json fake;
    std::chrono::milliseconds timeout;
    std::string answer;
  } cases[] = {
      {"exit with error output", {{"fake", "exit"}, {"code", 3}, {"stderr", "  première ligne\r\nboom: échec\n\n"}}, 20s,
       "Le pilote du compagnon est arrêté (exit code: 3) : aucune réponse. Sortie d'erreur : première ligne\nboom: "
       "échec"},
      {"exit without error output", {{"fake", "exit"}, {"code", 0}}, 20s,
       "Le pilote du compagnon est arrêté (exit code: 0) : aucune réponse. " + kNoStderr},
      {"stuck past its time-out", {{"fake", "sleep"}}, 300ms,
       "Le pilote du compagnon est arrêté (exit code: 1) : aucune réponse. " + kNoStderr},
      {"output closed, still running", {{"fake", "close"}}, 20s,
       "Le pilote du compagnon est sans réponse : aucune réponse. " + kNoStderr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a worker of its own.
    start_new_mission();
    watchdog_limit = c.timeout;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(c.fake), std::unexpected(c.answer));
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.timeout < 1s ? c.timeout : 0ms);
    // The request of "files.read" was watched for 30 s (here cut down).
    EXPECT_EQ(last_armed(), 30s);
    // A worker that ended stays in the slot until the next request, which replaces it silently.
    watchdog_limit = 20s;
    const bool ended = state.node_worker->with([](std::optional<NodeWorker>& w) { return w->child.try_wait().has_value(); });
    if (ended) {
      auto next = run({{"fake", "echo"}});
      EXPECT_TRUE(next) << next.error();
    }
  }
}

TEST_F(NodeWorkerClient, WriteToAWorkerThatClosedItsInputIsAFailureNotACrash) {
  auto first = run({{"fake", "closein"}});
  ASSERT_TRUE(first) << first.error();
  // The worker runs on with its input closed: the request cannot be written.
  EXPECT_EQ(run({{"fake", "echo"}}),
            std::unexpected("Le pilote du compagnon est sans réponse : " + io_error_to_string(EPIPE) + ". " + kNoStderr));
}

TEST_F(NodeWorkerClient, ReplyOfAtMost128000Bytes) {
  auto exact = run({{"fake", "long"}, {"bytes", 128000}});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(to_json_text(*exact).size() + 1, 128000u);
  const int pid = pid_of(run({{"fake", "echo"}}));
  for (int bytes : {128001, 3'000'000}) {
    EXPECT_EQ(run({{"fake", "long"}, {"bytes", bytes}}), std::unexpected(std::string("Réponse trop volumineuse")))
        << bytes;
    // The rest of the long line was read and dropped: the same worker answers the next request itself.
    auto after = run({{"fake", "echo"}, {"after", bytes}});
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(pid_of(after), pid);
    EXPECT_NE((*after)["line"].get<std::string>().find("\"after\":" + std::to_string(bytes)), std::string::npos);
  }
}

// The tail of the worker's standard error once its reader has taken everything written so far.
std::string settled_tail(State& state) {
  std::string tail, previous;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    tail = state.node_worker->with([](std::optional<NodeWorker>& w) { return w->stderr_tail->get(); });
    if (i > 5 && tail == previous) break;
    previous = tail;
  }
  return tail;
}

TEST_F(NodeWorkerClient, ErrorOutputTailIsBoundedAndQuoted) {
  // 10 000 bytes in lines of 100: about 3 000 bytes stay, the message quotes the last 1 500 characters.
  ASSERT_TRUE(run({{"fake", "stderr"}, {"bytes", 10000}}));
  const std::string tail = settled_tail(state);
  EXPECT_GE(tail.size(), 3000u);
  EXPECT_LE(tail.size(), 4000u);
  auto failed = run({{"fake", "exit"}, {"code", 2}});
  ASSERT_FALSE(failed);
  const std::string prefix = "Le pilote du compagnon est arrêté (exit code: 2) : aucune réponse. Sortie d'erreur : ";
  ASSERT_TRUE(failed.error().starts_with(prefix)) << failed.error();
  const std::string excerpt = failed.error().substr(prefix.size());
  EXPECT_EQ(utf8_length(excerpt), 1500u);
  EXPECT_TRUE(std::string(trim(tail)).ends_with(excerpt));

  // Invalid UTF-8 and megabytes, in lines or in one endless line: the reader drains it all (the worker
  // is never blocked on a full pipe), decodes it lossily and keeps the tail within its bound.
  for (bool one_line : {false, true}) {
    SCOPED_TRACE(one_line ? "one line" : "lines");
    start_new_mission();
    auto reply = run({{"fake", "stderr"}, {"bytes", 4'000'000}, {"invalid", true}, {"oneLine", one_line}});
    ASSERT_TRUE(reply) << reply.error();
    const std::string big = settled_tail(state);
    EXPECT_LE(big.size(), 4000u);
    EXPECT_TRUE(is_valid_utf8(big));
    if (one_line) {
      EXPECT_NE(big.find("\uFFFD\uFFFD\uFFFD(\n"), std::string::npos) << big.substr(0, 40);
    }
  }
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST_F(NodeWorkerClient, TheErrorExcerptIsTheLast1500CharactersNotBytes) {
  const std::string prefix = "Le pilote du compagnon est arrêté (exit code: 4) : aucune réponse. Sortie d'erreur : ";
  // 1 500 characters of one, two, three and four bytes (3 750 bytes), right after characters of one,
  // two or four bytes: the error output stays within the tail's bound and the excerpt is exactly them.
  const std::string last = repeated("aé€𝄞", 375);
  ASSERT_EQ(utf8_length(last), 1500u);
  for (const std::string& before : {std::string(100, 'x'), repeated("é", 100), repeated("𝄞", 50)}) {
    start_new_mission();
    const std::string written = before + last + "\n";
    ASSERT_LE(written.size(), 4000u);
    EXPECT_EQ(run({{"fake", "exit"}, {"code", 4}, {"stderr", written}}), std::unexpected(prefix + last))
        << before.substr(0, 4);
  }

  // A tail of 3 000 bytes of four-byte characters holds fewer than 1 500 of them: it is quoted whole.
  start_new_mission();
  auto failed = run({{"fake", "exit"}, {"code", 4}, {"stderr", repeated(repeated("𝄞", 24) + "\n", 100)}});
  ASSERT_FALSE(failed);
  const std::string tail(trim(settled_tail(state)));
  EXPECT_GE(tail.size(), 2990u);
  EXPECT_LT(utf8_length(tail), 1500u);
  EXPECT_EQ(failed.error(), prefix + tail);
}

TEST_F(NodeWorkerClient, AReplyThatIsNotJsonGivesTheReadersMessage) {
  const int pid = pid_of(run({{"fake", "echo"}}));
  for (const std::string line : {"pas du JSON\n", "{\"ok\":true\n", "{\"ok\":true} {}\n", "\"\xff\"\n"}) {
    const auto reply = run({{"fake", "raw"}, {"base64", base64_encode(line)}});
    ASSERT_FALSE(reply) << line;
    EXPECT_EQ(reply.error(), parse_json(line).error()) << line;
    EXPECT_TRUE(reply.error().starts_with("[json.exception.parse_error")) << reply.error();
    // The worker stays and answers the next request itself.
    EXPECT_EQ(pid_of(run({{"fake", "echo"}})), pid);
  }
}

TEST_F(NodeWorkerClient, AFailedReadOfTheWorkersOutputGivesTheSystemsText) {
  const int pid = pid_of(run({{"fake", "echo"}}));
  // The worker's output is now read from a folder: the read fails (EISDIR) as a failing pipe would.
  state.node_worker->with([](std::optional<NodeWorker>& w) {
    w->stdout = platform::BufferedReader(platform::Fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  });
  watchdog_limit = 300ms;
  EXPECT_EQ(run({{"fake", "sleep"}}), std::unexpected(io_error_to_string(EISDIR)));
  // The request's watchdog was dismissed with the failed read: the worker outlives its limit.
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(testing::process_running(pid));
  EXPECT_FALSE(state.node_worker->with([](std::optional<NodeWorker>& w) { return w->child.try_wait().has_value(); }));
}

TEST_F(NodeWorkerClient, TwoRequestsAtOnceTakeTurns) {
  // The fake worker answers requests as they come: a client that let both through at once would hand
  // the quick reply to the slow request.
  std::expected<Json, std::string> slow, quick;
  std::chrono::steady_clock::time_point slow_done, quick_done;
  std::thread first([&] {
    slow = run({{"fake", "slow"}, {"ms", 600}, {"tag", "lent"}});
    slow_done = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(200ms);
  std::thread second([&] {
    quick = run({{"fake", "slow"}, {"ms", 0}, {"tag", "rapide"}});
    quick_done = std::chrono::steady_clock::now();
  });
  first.join();
  second.join();
  ASSERT_TRUE(slow) << slow.error();
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ((*slow)["tag"], "lent");
  EXPECT_EQ((*quick)["tag"], "rapide");
  EXPECT_GE(quick_done, slow_done);
}

TEST_F(NodeWorkerClient, AnotherMissionOrACrashReplacesTheWorker) {
  const int first = pid_of(run({{"fake", "echo"}}));
  EXPECT_EQ(pid_of(run({{"fake", "echo"}})), first);
  EXPECT_EQ(state.jobs->with([](auto& jobs) { return jobs.size(); }), 1u);

  // An operation of another mission: the old worker is killed and waited for, a new one serves.
  start_new_mission();
  const int second = pid_of(run({{"fake", "echo"}}));
  EXPECT_NE(second, first);
  EXPECT_FALSE(testing::process_running(first));
  EXPECT_EQ(state.node_worker->with([](std::optional<NodeWorker>& w) { return w->mission_id; }), mission().id);
  EXPECT_EQ(state.jobs->with([](auto& jobs) { return jobs.size(); }), 2u);

  // A worker that died between two operations is replaced without a word.
  ::kill(second, SIGKILL);
  auto ended = [&] {
    return state.node_worker->with([](std::optional<NodeWorker>& w) { return w->child.try_wait().has_value(); });
  };
  for (int i = 0; i < 250 && !ended(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ended());
  const int third = pid_of(run({{"fake", "echo"}}));
  EXPECT_NE(third, second);

  // Stopping ends the worker through its job; with no mission, no new worker starts.
  const Mission stopped = mission();
  stop_everything(state);
  ASSERT_TRUE(testing::gone_within(third, 5s));
  EXPECT_EQ(run_in_node_worker(app, clone_state(state), stopped, read({{"fake", "echo"}}), settings()),
            std::unexpected(std::string("Mission arrêtée")));
  start_new_mission();
  EXPECT_NE(pid_of(run({{"fake", "echo"}})), third);
}

TEST_F(NodeWorkerClient, NoWorkerStartsForARefusedOperation) {
  state.current_mission->with([](std::optional<Mission>& m) { m->files = false; });
  const Operation operation = read({{"fake", "echo"}});
  const std::optional<std::string> refusal = check_operation(check, mission(), operation);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(run_in_node_worker(app, clone_state(state), mission(), operation, settings()), std::unexpected(*refusal));
  EXPECT_FALSE(state.node_worker->with([](std::optional<NodeWorker>& w) { return w.has_value(); }));
  EXPECT_TRUE(state.jobs->get().empty());
}

TEST_F(NodeWorkerClient, ExecutorSendsWorkerOperationsAndReadsTheirOk) {
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  ExecutorPorts ports{dialogs, check,
                      [this](AppHandlePtr a, State s, const Mission& m, const Operation& o) {
                        return run_in_node_worker(a, s, m, o, settings());
                      },
                      {}, {}};
  struct Case {
    Json fake;
    std::expected<Json, std::string> answer;
  } cases[] = {
      {{{"fake", "fail"}, {"error", "Fichier introuvable : a.txt"}}, std::unexpected("Fichier introuvable : a.txt")},
      {{{"fake", "fail"}}, std::unexpected("Échec local")},
      {{{"fake", "slow"}, {"ms", 0}, {"tag", "t"}}, Json{{"ok", true}, {"tag", "t"}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(execute_operation(app, clone_state(state), read(c.fake), ports), c.answer) << c.fake.dump();
  EXPECT_TRUE(dialogs->asked().empty());
}

}  // namespace
}  // namespace talvo
