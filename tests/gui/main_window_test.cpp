#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/gui_harness.hpp"
#include "util/json.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GuiPortSlot;
using testing::GuiProgram;
using testing::run;

const char* const kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 "
    "Safari/537.36 Edg/141.0.0.0 talvo-desktop/0.7.1";

// The IDE page of the test service: it reports what it sees, then calls the program's command layer.
const char* const kIdePage = R"(<!doctype html><html><head><meta charset="utf-8"><title>IDE</title></head>
<body><h1>Service de test</h1><pre id="log"></pre><script>
async function report(kind, value) {
  document.getElementById('log').textContent += kind + ': ' + value + '\n';
  await fetch('/report', {method: 'POST', body: JSON.stringify({kind: kind, value: String(value)})});
}
(async () => {
  await report('ua', navigator.userAgent);
  const internals = window.__TALVO_INTERNALS__;
  for (const cmd of ['status', 'execute', 'plugin:window|close', 'inconnue']) {
    try { const r = await internals.invoke(cmd, {}); await report('call', cmd + ' resolved ' + r); }
    catch (e) { await report('call', cmd + ' => ' + (e && e.message !== undefined ? e.message : e)); }
  }
  try {
    const r = await window.webkit.messageHandlers.talvo.postMessage(JSON.stringify({invokeKey: 'forged', cmd: 'status'}));
    await report('forged', 'answer ' + r);
  } catch (e) { await report('forged', 'error ' + e.message); }
  await report('done', location.href);
})();
</script></body></html>)";

class TestService {
 public:
  explicit TestService(const fs::path& trust)
      : server_((trust / "server.pem").c_str(), (trust / "server.key").c_str()) {
    server_.Get("/ide", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        ide_user_agent_ = req.get_header_value("User-Agent");
      }
      res.set_content(kIdePage, "text/html; charset=utf-8");
    });
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      Json report = Json::parse(req.body, nullptr, false);
      std::lock_guard lock(mutex_);
      if (report.is_object()) reports_.emplace_back(report.value("kind", ""), report.value("value", ""));
      res.set_content("{}", "application/json");
    });
    server_.set_socket_options(&testing::exclusive_port_options);
    bound_ = server_.bind_to_port("127.0.0.1", TALVO_GUI_PORT);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TestService() {
    server_.stop();
    thread_.join();
  }
  bool bound() const { return bound_; }
  std::vector<std::pair<std::string, std::string>> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::string ide_user_agent() {
    std::lock_guard lock(mutex_);
    return ide_user_agent_;
  }
  bool wait_for(const std::string& kind, std::chrono::seconds limit) {
    return testing::wait_until(
        [&] {
          for (const auto& [k, v] : reports())
            if (k == kind) return true;
          return false;
        },
        limit, 100ms);
  }

 private:
  httplib::SSLServer server_;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> reports_;
  std::string ide_user_agent_;
};

std::map<std::string, bool> read_checks(const fs::path& file) {
  std::map<std::string, bool> checks;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (auto eq = line.find('='); eq != std::string::npos) checks[line.substr(0, eq)] = line.substr(eq + 1) == "1";
  return checks;
}

void click(int x, int y) { run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1"); }

// Permissions → Durée de l'autorisation → "8 heures", by the pointer (the window sits at 0,0).
void choose_eight_hours() {
  click(46, 12);
  std::this_thread::sleep_for(700ms);
  run("xdotool mousemove 80 62");
  std::this_thread::sleep_for(800ms);
  run("xdotool mousemove 330 62");
  std::this_thread::sleep_for(300ms);
  run("xdotool mousemove 330 87");
  std::this_thread::sleep_for(300ms);
  run("xdotool click 1");
}

// Chooses "8 heures" until the program records its menu's marks. On a loaded machine the pointer can
// outrun the opening of a menu: then nothing was chosen, the open menus are closed and the pointer
// goes again.
bool choose_eight_hours_until_recorded(const fs::path& checks_file) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    fs::remove(checks_file);
    choose_eight_hours();
    if (testing::wait_until([&] { return fs::exists(checks_file); }, 5s)) return true;
    run("xdotool key Escape Escape Escape");
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

TEST(MainWindow, ShowsTheIdePageWithItsUserAgentMenuAndRefusingCommandLayer) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under Xvfb)";
  const fs::path trust = TALVO_GUI_TRUST_DIR;
  const fs::path artifacts = TALVO_ARTIFACTS_DIR;
  GuiPortSlot slot(TALVO_GUI_PORT, 300s);
  ASSERT_TRUE(slot.held()) << slot.error();
  testing::ScratchFolder scratch("talvo-gui");
  const fs::path home = scratch.path();
  fs::create_directories(artifacts);
  auto certificates = testing::make_test_certificates(trust);
  ASSERT_TRUE(certificates) << certificates.error();
  TestService service(trust);
  ASSERT_TRUE(service.bound()) << "port " << TALVO_GUI_PORT << " is taken by another process";

  const fs::path checks_file = home / "menu-checks";
  auto program = GuiProgram::start(TALVO_GUI_PROGRAM, home, slot, {"TALVO_GUI_MENU_STATE=" + checks_file.string()});
  ASSERT_TRUE(program) << program.error();

  ASSERT_TRUE(service.wait_for("done", 150s)) << "the page never finished";
  std::string window = testing::chomp(run("xdotool search --name '^Talvo Desktop$' | head -1"));
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(run("xdotool getwindowname " + window), "Talvo Desktop\n");
  EXPECT_NE(run("xdotool getwindowgeometry " + window).find("Geometry: 1440x900"), std::string::npos);

  // The page and the service both see the program's own user agent.
  EXPECT_EQ(service.ide_user_agent(), kUserAgent);
  std::vector<std::string> calls;
  std::string forged, user_agent;
  for (const auto& [kind, value] : service.reports()) {
    if (kind == "ua") user_agent = value;
    if (kind == "call") calls.push_back(value);
    if (kind == "forged") forged = value;
  }
  EXPECT_EQ(user_agent, kUserAgent);
  EXPECT_EQ(calls, (std::vector<std::string>{"status => Command status not allowed by ACL",
                                             "execute => Command execute not allowed by ACL",
                                             "plugin:window|close => Command plugin:window|close not allowed by ACL",
                                             "inconnue => Command inconnue not allowed by ACL"}));
  EXPECT_EQ(forged, "answer undefined");  // a message without the run's key gets no answer

  // The same duration item chosen twice stays the only one checked.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(choose_eight_hours_until_recorded(checks_file)) << "the menu never recorded a choice";
    std::this_thread::sleep_for(300ms);  // a further marking, if any, lands before the marks are read
    auto checks = read_checks(checks_file);
    EXPECT_EQ(checks, (std::map<std::string, bool>{{"duree-0", false},
                                                   {"duree-10080", false},
                                                   {"duree-1440", false},
                                                   {"duree-480", true},
                                                   {"duree-60", false}}));
  }
  // Show the marks in the screenshot.
  click(46, 12);
  std::this_thread::sleep_for(700ms);
  run("xdotool mousemove 80 62");
  std::this_thread::sleep_for(900ms);
  run("import -window root '" + (artifacts / "main-window.png").string() + "'");
  EXPECT_TRUE(fs::exists(artifacts / "main-window.png"));
  run("xdotool key Escape Escape");

  EXPECT_TRUE(program->running()) << "the program ended early";
  EXPECT_EQ(program->end(), 1);  // ends the program and everything it started
  // Nothing of the run is left: no session or accessibility bus either (their addresses name the
  // run's home folder).
  EXPECT_EQ(testing::processes_naming(home), std::vector<int>{});
}

}  // namespace
}  // namespace talvo
