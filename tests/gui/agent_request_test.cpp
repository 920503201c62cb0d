// The road of one agent request through the real program: signed in against a loopback https
// service with a stored folder permission (terminal allowed, with confirmation), the program starts
// the mission itself, the service hands it a "terminal.run" request, the user clicks "Cette commande"
// in the real confirmation dialog, and the command's result reaches the service exactly once,
// although the service keeps showing the same request on every status answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/fake_service.hpp"
#include "support/signed_in_service.hpp"
#include "support/gui_harness.hpp"
#include "util/base64.hpp"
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
using testing::window_geometry;
using testing::json_answer;

const std::string kControl = "/api/code-agent/desktop-control";
const std::string kResult = "/api/code-agent/desktop-result";
const std::string kDialogTitle = "Talvo Desktop — confirmation";

TEST(AgentRequest, ConfirmedTerminalCommandRunsOnceAndItsResultReachesTheService) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under Xvfb)";
  const fs::path trust = TALVO_GUI_TRUST_DIR;
  const fs::path artifacts = TALVO_ARTIFACTS_DIR;
  GuiPortSlot slot(TALVO_GUI_PORT, 300s);
  ASSERT_TRUE(slot.held()) << slot.error();
  testing::ScratchFolder scratch("talvo-gui-agent");
  const fs::path home = scratch.path();
  const fs::path project = home / "projet";
  fs::create_directories(project);
  fs::create_directories(artifacts);
  fs::remove(artifacts / "confirmation-dialog.png");
  auto certificates = testing::make_test_certificates(trust);
  ASSERT_TRUE(certificates) << certificates.error();

  // The account's stored permission: the folder "projet", terminal commands each confirmed.
  testing::store_gui_permission(home, project, /*files=*/false, /*terminal_auto=*/false);

  FakeService service(trust / "server.pem", trust / "server.key", TALVO_GUI_PORT);
  ASSERT_TRUE(service.bound()) << "port " << TALVO_GUI_PORT << " is taken by another process";
  serve_signed_in_account(service, "gui-secret-2", "gui-user", "gui@example.fr");

  auto program = GuiProgram::start(TALVO_GUI_PROGRAM, home, slot);
  ASSERT_TRUE(program) << program.error();

  // Signed in, the program starts the mission of the stored permission by itself.
  Json reported;
  ASSERT_TRUE(wait_until(
      [&] {
        reported = last_status(service);
        return reported.is_object() && reported["grantId"].is_string() &&
               !reported["grantId"].get<std::string>().empty();
      },
      150s))
      << "no mission was reported";
  EXPECT_EQ(reported["perimetre"], "dossier");
  EXPECT_EQ(reported["terminal"], true);
  EXPECT_EQ(reported["terminalAuto"], false);
  const std::string grant_id = reported["grantId"];

  // From now on every status answer shows the same running task and its one request.
  const Json task = {{"task",
                      {{"status", "running"},
                       {"grantId", grant_id},
                       {"sessionId", "s-1"},
                       {"request",
                        {{"requestId", "r-1"},
                         {"action", "terminal.run"},
                         {"args", {{"command", "echo bonjour-talvo"}, {"shell", "bash"}, {"cwd", "."}}}}}}}};
  service.set_default("POST", kControl, json_answer(task.dump()));

  // The confirmation dialog comes up; its first button is "Cette commande".
  const std::string window = testing::chomp(
      testing::run_bounded("xdotool search --sync --name '^" + kDialogTitle + "$' | head -1", 60s));
  ASSERT_FALSE(window.empty()) << "no confirmation dialog";
  EXPECT_EQ(run("xdotool getwindowname " + window), kDialogTitle + "\n");
  std::this_thread::sleep_for(800ms);  // let it draw before the screenshot
  run("import -window root '" + (artifacts / "confirmation-dialog.png").string() + "'");
  EXPECT_TRUE(fs::exists(artifacts / "confirmation-dialog.png"));
  EXPECT_TRUE(service.requests_to("POST", kResult).empty()) << "the command was answered before the user";

  // The three buttons share the bottom row of the dialog, in order; click the middle of the first.
  auto geometry = window_geometry(window);
  ASSERT_GT(geometry["WIDTH"], 0);
  ASSERT_GT(geometry["HEIGHT"], 0);
  const int x = geometry["X"] + geometry["WIDTH"] / 6;
  const int y = geometry["Y"] + geometry["HEIGHT"] - 18;
  run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
  std::this_thread::sleep_for(300ms);
  run("xdotool click 1");

  ASSERT_TRUE(service.wait_for("POST", kResult, 1, 30s)) << "no result was posted";
  EXPECT_TRUE(testing::chomp(run("xdotool search --name '^" + kDialogTitle + "$'")).empty())
      << "the dialog stayed open";
  // The service keeps showing the same request: it must not run again.
  const std::size_t statuses_before = service.requests_to("POST", kControl).size();
  ASSERT_TRUE(wait_until([&] { return service.requests_to("POST", kControl).size() >= statuses_before + 4; }, 30s))
      << "the program stopped posting its status";
  auto results = service.requests_to("POST", kResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].header_values("Cookie"), std::vector<std::string>{"corvane_auth=gui-secret-2"});
  EXPECT_EQ(results[0].header_values("Content-Type"), std::vector<std::string>{"application/json"});
  auto body = parse_json_strict(results[0].body);
  ASSERT_TRUE(body) << results[0].body;
  EXPECT_EQ((*body)["requestId"], "r-1");
  EXPECT_EQ((*body)["sessionId"], "s-1");
  const Json& outcome = (*body)["result"];
  EXPECT_EQ(outcome["ok"], true) << results[0].body;
  const Json& data = outcome["data"];
  EXPECT_EQ(data["ok"], true) << results[0].body;
  EXPECT_EQ(data["result"]["output"], "bonjour-talvo\n") << results[0].body;
  EXPECT_EQ(data["result"]["exitCode"], 0);
  EXPECT_EQ(data["result"]["cwd"], ".");
  EXPECT_EQ(data["result"]["shell"], "bash");
  EXPECT_EQ(data["result"]["timedOut"], false);
  // The mission's terminal log holds the command once, with its exit code.
  std::ifstream log(home / "data" / "fr.talvo.desktop.guitest" / "sauvegardes" / grant_id / "terminal.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\texit=0\t"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\techo bonjour-talvo")) << lines[0];

  EXPECT_TRUE(program->running()) << "the program ended early";
  EXPECT_EQ(program->end(), 1);
}

}  // namespace
}  // namespace talvo
