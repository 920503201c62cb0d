// Configuration commands through the real program, signed in against a loopback https service: the
// service chooses the Desktop, then asks to authorise it; the user clicks Yes in the real consent
// dialog; the permission file, the schedule file and a running mission follow. Then the service asks
// to undo a past mission, which the one-shot worker (the fake one laid out beside the test program)
// restores from its kept copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "support/fake_service.hpp"
#include "support/gui_harness.hpp"
#include "support/signed_in_service.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeService;
using testing::GuiPortSlot;
using testing::GuiProgram;
using testing::json_answer;
using testing::run;
using testing::wait_until;
using testing::window_geometry;

const std::string kControl = "/api/code-agent/desktop-control";
// The consent dialog's title as an xdotool pattern (a regular expression: "?" is taken literally).
const std::string kConsentTitlePattern = "^Talvo Desktop — autoriser ce dossier [?]$";

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sends one command in the next status answer and waits for the status that acknowledges it.
Json run_command(FakeService& service, const Json& command, std::chrono::seconds limit) {
  service.enqueue("POST", kControl, json_answer(Json{{"command", command}}.dump()));
  Json acknowledged;
  wait_until(
      [&] {
        acknowledged = last_status(service);
        return acknowledged.is_object() && acknowledged["ackId"] == command["id"];
      },
      limit);
  return acknowledged;
}

TEST(ConfigCommands, AuthorizeWithConsentThenUndoAPastMission) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under Xvfb)";
  const fs::path trust = TALVO_GUI_TRUST_DIR;
  const fs::path artifacts = TALVO_ARTIFACTS_DIR;
  GuiPortSlot slot(TALVO_GUI_PORT, 300s);
  ASSERT_TRUE(slot.held()) << slot.error();
  testing::ScratchFolder scratch("talvo-gui-config");
  const fs::path home = scratch.path();
  fs::create_directories(artifacts);
  fs::remove(artifacts / "consent-dialog.png");
  auto certificates = testing::make_test_certificates(trust);
  ASSERT_TRUE(certificates) << certificates.error();

  // The Desktop holds a file that a past mission changed; its copy was kept in the mission folder.
  const fs::path desktop = home / "Desktop";
  fs::create_directories(desktop);
  std::ofstream(desktop / "rapport.txt") << "modifié par l'agent";
  const std::string past = new_uuid_v4();
  const fs::path data = home / "data" / "fr.talvo.desktop.guitest";
  const fs::path past_folder = data / "sauvegardes" / past;
  fs::create_directories(past_folder);
  std::ofstream(past_folder / "meta.json")
      << to_json_text(Json{{"accountId", "gui-user"}, {"at", 1}, {"mission", past}, {"perimetre", "dossier"},
                           {"root", fs::canonical(desktop).string()}});
  std::ofstream(past_folder / "journal.json")
      << R"({"entrees":[{"op":"modification","path":"rapport.txt","copy":"copie-1"}]})";
  std::ofstream(past_folder / "copie-1") << "version d'origine";

  FakeService service(trust / "server.pem", trust / "server.key", TALVO_GUI_PORT);
  ASSERT_TRUE(service.bound()) << "port " << TALVO_GUI_PORT << " is taken by another process";
  serve_signed_in_account(service, "gui-secret-3", "gui-user", "gui@example.fr");
  auto program = GuiProgram::start(TALVO_GUI_PROGRAM, home, slot);
  ASSERT_TRUE(program) << program.error();

  // Signed in, the status offers the past mission's journal.
  Json status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = last_status(service);
        return status.is_object() && status["journals"].size() == 1;
      },
      150s))
      << "no status listed the past mission: " << status.dump();
  EXPECT_EQ(status["journals"][0]["mission"], past);
  EXPECT_EQ(status["journals"][0]["modifications"], 1);

  // The service chooses the Desktop: no dialog.
  status = run_command(service, {{"id", "c-folder"}, {"action", "folder"}, {"args", {{"desktop", true}}}}, 30s);
  ASSERT_EQ(status["ackId"], "c-folder") << status.dump();
  EXPECT_TRUE(status["error"].is_null()) << status.dump();
  EXPECT_EQ(status["folderLabel"], "Desktop");

  // Then asks to authorise it: the consent dialog comes up and blocks the loop until answered.
  const Json availability = {{"activeMinutes", 0}, {"days", {0, 1, 2, 3, 4}}, {"end", 1020}, {"from", 0},
                             {"idleMinutes", 30},  {"mode", "always"},       {"start", 480},  {"until", 0}};
  service.enqueue("POST", kControl,
                  json_answer(Json{{"command",
                                    {{"id", "c-authorize"},
                                     {"action", "authorize"},
                                     {"args", {{"availability", availability}, {"files", true}}}}}}
                                  .dump()));
  const std::string window = testing::chomp(
      testing::run_bounded("xdotool search --sync --name '" + kConsentTitlePattern + "' | head -1", 60s));
  ASSERT_FALSE(window.empty()) << "no consent dialog";
  EXPECT_EQ(run("xdotool getwindowname " + window), "Talvo Desktop — autoriser ce dossier ?\n");
  std::this_thread::sleep_for(800ms);  // let it draw before the screenshot
  run("import -window root '" + (artifacts / "consent-dialog.png").string() + "'");
  EXPECT_TRUE(fs::exists(artifacts / "consent-dialog.png"));
  // Yes is the second of the two buttons that share the bottom row.
  auto geometry = window_geometry(window);
  ASSERT_GT(geometry["WIDTH"], 0);
  run("xdotool mousemove --sync " + std::to_string(geometry["X"] + geometry["WIDTH"] * 3 / 4) + " " +
      std::to_string(geometry["Y"] + geometry["HEIGHT"] - 18));
  std::this_thread::sleep_for(300ms);
  run("xdotool click 1");

  ASSERT_TRUE(wait_until(
      [&] {
        status = last_status(service);
        return status.is_object() && status["ackId"] == "c-authorize" && status["grantId"] != "";
      },
      30s))
      << "no mission after the consent: " << status.dump();
  EXPECT_TRUE(status["error"].is_null()) << status.dump();
  EXPECT_EQ(status["files"], true);
  EXPECT_EQ(status["availability"]["idleMinutes"], 30);
  const fs::path roaming = home / "config" / "fr.talvo.desktop.guitest";
  auto stored = parse_json_strict(read_text(roaming / "autorisations" / (base64url_encode("gui-user") + ".json")));
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ((*stored)["autorisations"].size(), 1u);
  EXPECT_EQ((*stored)["autorisations"][0]["racine"], fs::canonical(desktop).string());
  EXPECT_EQ((*stored)["autorisations"][0]["files"], true);
  auto schedule = parse_json_strict(read_text(roaming / "preferences" / (base64url_encode("gui-user") + ".json")));
  ASSERT_TRUE(schedule) << schedule.error();
  EXPECT_EQ((*schedule)["idleMinutes"], 30);

  // Undo of the past mission: the worker puts the kept copy back and empties the journal.
  status = run_command(service, {{"id", "c-undo"}, {"action", "undo"}, {"args", {{"mission", past}}}}, 60s);
  ASSERT_EQ(status["ackId"], "c-undo") << status.dump();
  EXPECT_TRUE(status["error"].is_null()) << status.dump();
  EXPECT_EQ(read_text(desktop / "rapport.txt"), "version d'origine");
  ASSERT_TRUE(wait_until([&] { return last_status(service)["journals"].empty(); }, 30s))
      << "the restored mission is still offered";

  EXPECT_TRUE(program->running()) << "the program ended early";
  EXPECT_EQ(program->end(), 1);
}

}  // namespace
}  // namespace talvo
