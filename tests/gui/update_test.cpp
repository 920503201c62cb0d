// The update road through the real program: the user clicks "Mettre à jour…" in the menu bar, answers
// Yes, the package (an installer script signed with the test key) is downloaded from the loopback
// https service and verified, and its installer starts with the program's arguments while the program
// ends with status 0; the installer lives on after the program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.hpp"
#include "support/gui_harness.hpp"
#include "support/update_signing.hpp"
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

const std::string kQuestionTitle = "Talvo Desktop — mise à jour";

// Clicks "Mettre à jour…" (the second item of the menu bar; the window sits at 0,0) until the question
// comes up: under a bare X server the window's first click on its menu bar selects no item, and on a
// loaded machine a click may come before the menu bar is drawn. A click while the question is open
// does nothing.
std::string click_update_until_asked() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The item takes a press and release only once the pointer has entered it.
    run("xdotool mousemove --sync 150 12");
    std::this_thread::sleep_for(300ms);
    run("xdotool mousedown 1");
    std::this_thread::sleep_for(150ms);
    run("xdotool mouseup 1");
    std::string dialog = testing::chomp(
        testing::run_bounded("xdotool search --sync --name '^" + kQuestionTitle + "$' | head -1", 10s));
    if (!dialog.empty()) return dialog;
  }
  return {};
}

TEST(Update, MenuItemHandsOverToTheVerifiedInstallerAndTheProgramEnds) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under Xvfb)";
  const fs::path trust = TALVO_GUI_TRUST_DIR;
  const fs::path artifacts = TALVO_ARTIFACTS_DIR;
  GuiPortSlot slot(TALVO_GUI_PORT, 300s);
  ASSERT_TRUE(slot.held()) << slot.error();
  testing::ScratchFolder scratch("talvo-gui-update");
  const fs::path home = scratch.path();
  fs::create_directories(artifacts);
  fs::remove(artifacts / "update-question.png");
  auto certificates = testing::make_test_certificates(trust);
  ASSERT_TRUE(certificates) << certificates.error();

  // The installer records its arguments, then waits (bounded) for the test to say the program is gone.
  const fs::path record = home / "installateur";
  const std::string installer = "#!/bin/sh\n# installateur de Talvo Desktop 0.8.0 (test)\n"
                                "r='" + record.string() + "'\n"
                                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$r.tmp\" && mv \"$r.tmp\" \"$r\"\n"
                                "i=0\n"
                                "while [ ! -e \"$r.suite\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                                "[ -e \"$r.suite\" ] && echo vivant > \"$r.apres\"\n";
  const std::string signature = testing::sign_package(installer, "timestamp:1700000000\tfile:talvo-0.8.0.run\tversion:0.8.0");
  ASSERT_FALSE(signature.empty());

  FakeService service(trust / "server.pem", trust / "server.key", TALVO_GUI_PORT);
  ASSERT_TRUE(service.bound()) << "port " << TALVO_GUI_PORT << " is taken by another process";
  const std::string origin = "https://127.0.0.1:" + std::to_string(TALVO_GUI_PORT);
  service.set_default("GET", "/ide",
                      FakeAnswer{200, "<!doctype html><html><body><h1>Service de test</h1></body></html>",
                                 "text/html; charset=utf-8", 0ms, {}});
  const Json manifest = {{"version", "0.8.0"},
                         {"pub_date", "2025-03-01T12:00:00Z"},
                         {"platforms",
                          {{"linux-x86_64-installer",
                            {{"url", origin + "/paquets/talvo-0.8.0.run"}, {"signature", signature}}}}}};
  service.set_default("GET", "/desktop/latest.json", FakeAnswer{200, manifest.dump(), "application/json", 0ms, {}});
  service.set_default("GET", "/paquets/talvo-0.8.0.run",
                      FakeAnswer{200, installer, "application/octet-stream", 0ms, {}});

  const std::vector<std::string> arguments{"--depuis-le-test", "deux mots"};
  auto program = GuiProgram::start(TALVO_GUI_UPDATE_PROGRAM, home, slot, {}, arguments);
  ASSERT_TRUE(program) << program.error();
  ASSERT_TRUE(service.wait_for("GET", "/ide", 1, 150s)) << "the main window never loaded its page";
  ASSERT_FALSE(testing::chomp(testing::run_bounded("xdotool search --sync --name '^Talvo Desktop$' | head -1", 60s))
                   .empty());
  std::this_thread::sleep_for(1s);  // the menu bar is drawn

  const std::string dialog = click_update_until_asked();
  if (dialog.empty()) run("import -window root '" + (artifacts / "update-failure.png").string() + "'");
  ASSERT_FALSE(dialog.empty()) << "no update question; windows: "
                               << run("for w in $(xdotool search --name '.'); do xdotool getwindowname $w; done")
                               << "manifest requests: " << service.requests_to("GET", "/desktop/latest.json").size();
  std::this_thread::sleep_for(800ms);  // let it draw before the screenshot
  run("import -window root '" + (artifacts / "update-question.png").string() + "'");
  EXPECT_TRUE(fs::exists(artifacts / "update-question.png"));
  EXPECT_FALSE(fs::exists(record)) << "the installer ran before the user answered";

  // No and Yes share the bottom row; Yes is on the right.
  auto geometry = window_geometry(dialog);
  ASSERT_GT(geometry["WIDTH"], 0);
  run("xdotool mousemove --sync " + std::to_string(geometry["X"] + geometry["WIDTH"] * 3 / 4) + " " +
      std::to_string(geometry["Y"] + geometry["HEIGHT"] - 18));
  std::this_thread::sleep_for(300ms);
  run("xdotool click 1");

  ASSERT_TRUE(wait_until([&] { return !program->running(); }, 90s)) << "the program did not end";
  // Ended by itself; the test's job ends only at the end what the program left running on purpose.
  EXPECT_EQ(program->exit_code(), std::optional<int>(0));
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, 30s)) << "the installer never started";
  std::ifstream in(record);
  std::vector<std::string> received;
  for (std::string line; std::getline(in, line);) received.push_back(line);
  EXPECT_EQ(received, arguments);
  // The program is gone; the installer still runs.
  std::ofstream(record.string() + ".suite") << "fin\n";
  EXPECT_TRUE(wait_until([&] { return fs::exists(record.string() + ".apres"); }, 30s))
      << "the installer did not outlive the program";

  auto packages = service.requests_to("GET", "/paquets/talvo-0.8.0.run");
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].header_values("User-Agent"), std::vector<std::string>{"talvo-updater/0.7.1"});
  EXPECT_EQ(packages[0].header_values("Accept"), std::vector<std::string>{"application/octet-stream"});
  EXPECT_TRUE(packages[0].header_values("Cookie").empty());
  EXPECT_FALSE(service.requests_to("GET", "/desktop/latest.json").empty());
}

}  // namespace
}  // namespace talvo
