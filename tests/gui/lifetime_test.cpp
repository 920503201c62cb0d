// The real program across two runs against a loopback https service. The first signs in from the
// cookie the page sets, runs a background command that puts a process in a session of its own, and is
// ended by SIGTERM: it ends through its normal road (exit code 0) and no process of its jobs outlives
// it. The second finds the sign-in in the web view's profile (the page no longer sets the cookie),
// runs the same command and is killed with SIGKILL: again nothing of its jobs is left a second later.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_service.hpp"
#include "support/gui_harness.hpp"
#include "support/signed_in_service.hpp"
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
using testing::json_answer;
using testing::wait_until;

const std::string kControl = "/api/code-agent/desktop-control";
const std::string kResult = "/api/code-agent/desktop-result";
const std::string kSecret = "gui-secret-lifetime";

// Alive and not a zombie.
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

int pid_in(const fs::path& file) {
  int pid = 0;
  wait_until([&] { return std::ifstream(file) >> pid && pid > 0; }, 30s, 50ms);
  return pid;
}

// The mission id the program reports once it has started the stored permission's mission, other than
// `previous`.
std::string reported_mission(FakeService& service, const std::string& previous) {
  std::string id;
  wait_until(
      [&] {
        Json status = testing::last_status(service);
        if (!status.is_object() || !status["grantId"].is_string()) return false;
        id = status["grantId"].get<std::string>();
        return !id.empty() && id != previous;
      },
      150s);
  return id;
}

// Has the service hand the mission a background command whose shell writes its pid into `shell` and
// starts a process in a session of its own that writes its pid into `escapee`; their two pids once the
// result is posted.
std::pair<int, int> start_escaping_command(FakeService& service, const fs::path& project, const std::string& mission,
                                           const std::string& session, std::size_t results_before) {
  const std::string shell = "shell-" + session, escapee = "escapee-" + session;
  const Json task = {{"task",
                      {{"status", "running"},
                       {"grantId", mission},
                       {"sessionId", session},
                       {"request",
                        {{"requestId", "r-" + session},
                         {"action", "terminal.start"},
                         {"args",
                          {{"command", "echo $$ > " + shell + "; setsid sh -c 'echo $$ > " + escapee +
                                           "; exec sleep 300' >/dev/null 2>&1 & sleep 300"},
                           {"shell", "bash"},
                           {"cwd", "."},
                           {"waitMs", 0}}}}}}}};
  service.set_default("POST", kControl, json_answer(task.dump()));
  EXPECT_TRUE(service.wait_for("POST", kResult, results_before + 1, 60s)) << "no result was posted";
  return {pid_in(project / shell), pid_in(project / escapee)};
}

// Every file under `folder` (but under `except`) that holds `secret`.
std::vector<fs::path> files_holding(const fs::path& folder, const fs::path& except, const std::string& secret) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file() || entry.path().string().starts_with(except.string())) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(secret) != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

TEST(ProgramLifetime, SignInSurvivesARestartAndNothingOfItsJobsOutlivesTheProgram) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under Xvfb)";
  const fs::path trust = TALVO_GUI_TRUST_DIR;
  GuiPortSlot slot(TALVO_GUI_PORT, 300s);
  ASSERT_TRUE(slot.held()) << slot.error();
  testing::ScratchFolder scratch("talvo-gui-lifetime");
  const fs::path home = scratch.path();
  const fs::path project = home / "projet";
  fs::create_directories(project);
  auto certificates = testing::make_test_certificates(trust);
  ASSERT_TRUE(certificates) << certificates.error();

  // The account's stored permission: the folder "projet", terminal commands without confirmation.
  testing::store_gui_permission(home, project, /*files=*/false, /*terminal_auto=*/true);

  FakeService service(trust / "server.pem", trust / "server.key", TALVO_GUI_PORT);
  ASSERT_TRUE(service.bound()) << "port " << TALVO_GUI_PORT << " is taken by another process";
  serve_signed_in_account(service, kSecret, "gui-user", "gui@example.fr");
  // A sign-in that lasts, as the service's does: the cookie has an age.
  const std::string page = "<!doctype html><title>IDE</title><p>connecté</p>";
  service.set_default("GET", "/ide",
                      FakeAnswer{200, page, "text/html; charset=utf-8", 0ms,
                                 {{"Set-Cookie", "corvane_auth=" + kSecret + "; Path=/; Max-Age=86400; Secure; HttpOnly"}}});

  // First run: SIGTERM.
  std::string first_mission;
  {
    auto program = GuiProgram::start(TALVO_GUI_PROGRAM, home, slot);
    ASSERT_TRUE(program) << program.error();
    first_mission = reported_mission(service, "");
    ASSERT_FALSE(first_mission.empty()) << "no mission was reported";
    auto [shell, escapee] = start_escaping_command(service, project, first_mission, "s-1", 0);
    ASSERT_TRUE(running(shell) && running(escapee)) << shell << " " << escapee;

    ASSERT_TRUE(program->signal(SIGTERM));
    ASSERT_TRUE(wait_until([&] { return program->exit_code().has_value(); }, 30s, 50ms)) << "SIGTERM did not end it";
    EXPECT_EQ(program->exit_code(), 0) << "it ends through its normal road";
    EXPECT_TRUE(wait_until([&] { return !running(shell) && !running(escapee); }, 1s, 20ms))
        << "left running a second after the program ended: " << shell << " " << escapee;
    program->end();
  }
  EXPECT_EQ(testing::processes_naming(home), std::vector<int>{}) << "the first run left processes behind";

  // The web view's profile: owner-only, and the only place that holds the session cookie.
  const fs::path profile = home / "data" / "fr.talvo.desktop.guitest" / "webview";
  struct stat info {};
  ASSERT_EQ(::stat(profile.c_str(), &info), 0) << profile;
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(files_holding(profile, home / "none", kSecret).empty()) << "the cookie is kept in the profile";
  EXPECT_EQ(files_holding(home, profile, kSecret), std::vector<fs::path>{});

  // Second run: the page no longer sets the cookie; the profile still has it. SIGKILL.
  service.set_default("GET", "/ide", FakeAnswer{200, page, "text/html; charset=utf-8", 0ms, {}});
  service.set_default("POST", kControl, json_answer("{}"));
  service.clear_requests();
  {
    auto program = GuiProgram::start(TALVO_GUI_PROGRAM, home, slot);
    ASSERT_TRUE(program) << program.error();
    const std::string mission = reported_mission(service, first_mission);
    ASSERT_FALSE(mission.empty()) << "the second run never signed in from the kept cookie";
    auto sessions = service.requests_to("GET", "/api/auth/session");
    ASSERT_FALSE(sessions.empty());
    EXPECT_EQ(sessions[0].header_values("Cookie"), std::vector<std::string>{"corvane_auth=" + kSecret});
    auto [shell, escapee] = start_escaping_command(service, project, mission, "s-2", 0);
    ASSERT_TRUE(running(shell) && running(escapee)) << shell << " " << escapee;

    ASSERT_TRUE(program->signal(SIGKILL));
    ASSERT_TRUE(wait_until([&] { return program->exit_code().has_value(); }, 30s, 50ms));
    EXPECT_TRUE(wait_until([&] { return !running(shell) && !running(escapee); }, 1s, 20ms))
        << "left running a second after the program was killed: " << shell << " " << escapee;
    program->end();
  }
  EXPECT_EQ(testing::processes_naming(home), std::vector<int>{}) << "the second run left processes behind";
}

}  // namespace
}  // namespace talvo
