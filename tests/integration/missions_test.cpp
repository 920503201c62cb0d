#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/window.hpp"
#include "link/bridge/service_api.hpp"
#include "operations/missions.hpp"
#include "support/fake_service.hpp"
#include "support/link_fixture.hpp"
#include "util/base64.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeService;
using testing::TempHome;

const auto kStart = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
const std::string kMissionId = "3f2b8c1e-6d4a-4b7e-9a10-5c2d8e7f9a01";

struct MissionFixture {
  TempHome home;
  FakeService service;
  State state = testing::client_state(service.origin());
  fs::path root = home.folder("Projet");
  MissionEnvironment env = [this] {
    MissionEnvironment e = system_mission_environment();
    e.steady_now = [] { return kStart; };
    e.unix_seconds = [] { return std::int64_t{1700000000}; };
    e.new_id = [] { return kMissionId; };
    e.revalidate_windows = [](const std::vector<Json>& windows, const State&) {
      std::map<std::uint32_t, WindowGrant> map;
      for (const Json& w : windows) map[w.at("pid").get<std::uint32_t>()] = w;
      return std::expected<std::map<std::uint32_t, WindowGrant>, std::string>(map);
    };
    return e;
  }();

  MissionFixture() {
    testing::sign_in(state);
    state.authorised_folder->set(root);
    service.set_default("POST", "/api/code-agent/cancel", {});
  }
  std::size_t cancels() { return service.requests_to("POST", "/api/code-agent/cancel").size(); }
};

Grant files_grant() {
  Grant grant;
  grant.files = true;
  return grant;
}

DeployTarget valid_target() { return DeployTarget{"deploy.example.com", 22, "web", "/home/u/.ssh/id", "/srv/site", ""}; }

TEST(StartMission, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(MissionFixture&, Grant&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not signed in", [](MissionFixture& f, Grant&) { f.state.signed_in->set(false); }, std::string(kNotConnectedText)},
      {"no account", [](MissionFixture& f, Grant&) { f.state.account_id->set(""); }, std::string(kNotConnectedText)},
      {"session held without a mission", [](MissionFixture& f, Grant&) { f.state.session_id->set("S"); },
       std::string(kStopMissionFirstText)},
      {"mission running", [](MissionFixture& f, Grant&) { f.state.current_mission->set(Mission{}); },
       std::string(kStopMissionFirstText)},
      {"no folder", [](MissionFixture& f, Grant&) { f.state.authorised_folder->set(std::nullopt); },
       std::string(kChooseFolderText)},
      {"deploy without target", [](MissionFixture&, Grant& g) { g.deploy = true; },
       std::string(kDeployTargetRequiredText)},
      {"deploy to a private host",
       [](MissionFixture&, Grant& g) {
         g.deploy = true;
         g.deploy_target = valid_target();
         g.deploy_target->host = "192.168.1.2";
       },
       "Hôte local ou privé refusé"},
      {"21 origins, refused before parsing any",
       [](MissionFixture&, Grant& g) { g.origins.assign(21, "not a url"); }, std::string(kScopeTooWideText)},
      {"11 windows",
       [](MissionFixture&, Grant& g) {
         for (int i = 0; i < 11; ++i) g.windows.push_back(Json{{"pid", i}});
       },
       std::string(kScopeTooWideText)},
      {"relative origin", [](MissionFixture&, Grant& g) { g.origins = {"example.com"}; },
       "relative URL without a base"},
      {"http origin", [](MissionFixture&, Grant& g) { g.origins = {"http://example.com"}; },
       std::string(kExactOriginsText)},
      {"origin with a path", [](MissionFixture&, Grant& g) { g.origins = {"https://example.com/app"}; },
       std::string(kExactOriginsText)},
      {"origin with a query", [](MissionFixture&, Grant& g) { g.origins = {"https://example.com/?a=1"}; },
       std::string(kExactOriginsText)},
      {"origin with a user", [](MissionFixture&, Grant& g) { g.origins = {"https://u@example.com"}; },
       std::string(kExactOriginsText)},
      {"origin with a password", [](MissionFixture&, Grant& g) { g.origins = {"https://u:p@example.com"}; },
       std::string(kExactOriginsText)},
      {"deploy is no capability",
       [](MissionFixture&, Grant& g) {
         g = Grant{};
         g.deploy = true;
         g.deploy_target = valid_target();
       },
       std::string(kChooseCapabilityText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MissionFixture f;
    Grant grant = files_grant();
    c.setup(f, grant);
    f.state.active_ms->set(77);
    auto started = start_mission(f.env, f.state, grant);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    EXPECT_EQ(f.state.active_ms->get(), 77u) << "nothing changes before the mission is installed";
    EXPECT_FALSE(fs::exists(f.home.backups() / kMissionId));
  }
}

TEST(StartMission, AMetaFileThatCannotBeWrittenFailsWithTheSystemsText) {
  MissionFixture f;
  // Something that is not a file already stands where "meta.json" goes.
  fs::create_directories(f.home.backups() / kMissionId / "meta.json" / "x");
  f.state.active_ms->set(77);
  auto started = start_mission(f.env, f.state, files_grant());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), std::system_category().message(EISDIR));
  EXPECT_FALSE(f.state.current_mission->get());
  EXPECT_EQ(f.state.active_ms->get(), 77u);
  EXPECT_TRUE(fs::is_directory(f.home.backups() / kMissionId)) << "the mission folder stays";
}

TEST(StartMission, WindowsCannotBeConfirmedWithoutTheApplication) {
  MissionFixture f;
  Grant grant = files_grant();
  grant.windows = {Json{{"pid", 4}, {"handle", 1}}};
  auto started = start_mission(system_mission_environment(), f.state, grant);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Application indisponible");
  // With no window the program's own environment starts the mission.
  EXPECT_TRUE(start_mission(system_mission_environment(), f.state, files_grant()));
}

TEST(StartMission, InstallsTheMissionAndWritesMetaJson) {
  MissionFixture f;
  Grant grant;
  grant.terminal_auto = true;  // without terminal it does not count
  grant.deploy = true;
  grant.deploy_target = valid_target();
  grant.windows = {Json{{"pid", 42}, {"handle", 7}, {"title", "Bloc-notes"}}};  // the only "capability"
  grant.origins = {"https://example.com/", "https://example.com:443", "https://app.example.com:8443#frag"};
  f.state.availability->with([](Availability& a) { a.idleMinutes = 30; });
  f.state.pc_command_count->set(9);
  f.state.active_ms->set(5000);

  auto started = start_mission(f.env, f.state, grant);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(to_json_text(*started), R"({"idleMinutes":30,"mission":")" + kMissionId + R"(","perimetre":"dossier"})");

  auto mission = f.state.current_mission->get();
  ASSERT_TRUE(mission);
  EXPECT_EQ(mission->id, kMissionId);
  EXPECT_EQ(mission->root, f.root);
  EXPECT_EQ(mission->folder, f.home.backups() / kMissionId);
  EXPECT_EQ(mission->origins,
            (std::vector<std::string>{"https://example.com", "https://example.com", "https://app.example.com:8443"}));
  EXPECT_EQ(mission->deadline, kStart + 30min);
  EXPECT_EQ(mission->idle_duration, 1800s);
  EXPECT_EQ(mission->windows.size(), 1u);
  EXPECT_EQ(mission->windows.at(42)["title"], "Bloc-notes");
  EXPECT_FALSE(mission->terminal_auto);
  EXPECT_TRUE(mission->deploy);
  EXPECT_FALSE(mission->whole_pc_duration);
  EXPECT_EQ(f.state.pc_command_count->get(), 0u);
  EXPECT_EQ(f.state.active_ms->get(), 0u);

  std::ifstream in(mission->folder / "meta.json", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), R"({"accountId":"acc-1","at":1700000000,"mission":")" + kMissionId +
                             R"(","perimetre":"dossier","root":")" + f.root.string() + R"("})");
}

TEST(StartMission, WholePcDurationRule) {
  struct Case {
    std::uint32_t minutes;
    bool all_capabilities;
    std::chrono::seconds idle;
    bool whole_pc_duration;
  };
  for (const Case& c : {Case{0, true, 3'153'600'000s, true}, Case{20000, true, 604800s, true},
                        Case{480, true, 28800s, true}, Case{0, false, 3600s, false}}) {
    SCOPED_TRACE(c.minutes);
    MissionFixture f;
    f.state.whole_pc_minutes->set(c.minutes);
    Grant grant;
    grant.files = grant.documents = grant.browser = grant.browser_mcp = grant.terminal = true;
    grant.terminal_auto = c.all_capabilities;
    grant.perimetre = Perimetre::poste;
    grant.tout = true;
    ASSERT_TRUE(start_mission(f.env, f.state, grant));
    auto mission = f.state.current_mission->get();
    EXPECT_EQ(mission->idle_duration, c.idle);
    EXPECT_EQ(mission->deadline, kStart + c.idle);
    EXPECT_EQ(mission->whole_pc_duration, c.whole_pc_duration);
    EXPECT_TRUE(mission->poste);
  }
}

TEST(StopPaths, StopEverythingAndOneCancelForTwoStops) {
  MissionFixture f;
  ASSERT_TRUE(start_mission(f.env, f.state, files_grant()));
  f.state.pc_command_count->set(3);
  f.state.terminal_approval->set(TerminalApproval{kMissionId, "S"});
  f.state.session_id->set("S-1");

  stop_and_cancel_session(f.state, &post_cancel_notice);
  stop_and_cancel_session(f.state, &post_cancel_notice);
  EXPECT_FALSE(f.state.current_mission->get());
  EXPECT_EQ(f.state.pc_command_count->get(), 0u);
  EXPECT_FALSE(f.state.terminal_approval->get());
  EXPECT_FALSE(f.state.session_id->get());
  auto cancels = f.service.requests_to("POST", "/api/code-agent/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].body, R"({"sessionId":"S-1"})");
  EXPECT_EQ(cancels[0].header_values("Content-Type"), std::vector<std::string>{"application/json"});
  // The mission folder stays.
  EXPECT_TRUE(fs::exists(f.home.backups() / kMissionId / "meta.json"));
}

Autorisation record(const fs::path& folder, bool tout) {
  Autorisation a;
  a.racine = folder;
  a.label = folder.filename().string();
  a.files = true;
  a.tout = tout;
  a.perimetre = tout ? Perimetre::poste : Perimetre::dossier;
  return a;
}

TEST(Withdrawal, EmptiesThePermissionFileAndClearsWhatIsInForce) {
  MissionFixture f;
  ASSERT_TRUE(write_autorisations(f.home.permissions(), "acc-1", {record(f.root, false)}));
  f.state.grant->set(files_grant());
  ASSERT_TRUE(start_mission(f.env, f.state, files_grant()));
  f.state.session_id->set("S");

  auto withdrawn = withdraw_permissions_and_stop(nullptr, f.state, &post_cancel_notice);
  EXPECT_TRUE(withdrawn);
  EXPECT_FALSE(f.state.grant->get());
  EXPECT_FALSE(f.state.current_mission->get());
  EXPECT_FALSE(f.state.authorised_folder->get());
  EXPECT_EQ(f.cancels(), 1u);
  EXPECT_TRUE(read_autorisations(f.home.permissions(), "acc-1").empty());
}

TEST(Withdrawal, AFailedWriteIsReportedInAWarningAndMemoryIsClearedAnyway) {
  MissionFixture f;
  // The account's file cannot be written: a file stands in place of the permissions folder.
  fs::create_directories(f.home.permissions().parent_path());
  std::ofstream(f.home.permissions(), std::ios::binary) << "pas un dossier";
  f.state.grant->set(files_grant());
  ASSERT_TRUE(start_mission(f.env, f.state, files_grant()));

  auto withdrawn = withdraw_permissions_and_stop(nullptr, f.state, &post_cancel_notice);
  ASSERT_FALSE(withdrawn);
  EXPECT_FALSE(withdrawn.error().empty());
  EXPECT_FALSE(f.state.grant->get());
  EXPECT_FALSE(f.state.current_mission->get());
  EXPECT_FALSE(f.state.authorised_folder->get());

  // The menu action shows that failure as a warning, not the success notice.
  Services services;
  std::vector<std::pair<MessageLevel, std::string>> shown;
  services.withdraw_permissions_and_stop = [](AppHandlePtr app, State state) {
    return withdraw_permissions_and_stop(app, state, &post_cancel_notice);
  };
  services.show_message = [&](MessageLevel level, const std::string& title, const std::string& text) {
    EXPECT_EQ(title, "Talvo Desktop");
    shown.emplace_back(level, text);
  };
  run_withdraw_action(nullptr, f.state, services);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, MessageLevel::Warning);
  EXPECT_EQ(shown[0].second, withdrawal_failed_text(withdrawn.error()));
  EXPECT_NE(shown[0].second.find(withdrawn.error()), std::string::npos);
}

TEST(Withdrawal, TheWithdrawalAndTheExpiryKeepAnUnreadablePermissionFileBeside) {
  struct Case {
    const char* name;
    std::function<void(MissionFixture&)> write;
  };
  const Case cases[] = {
      {"Arrêter et retirer les permissions",
       [](MissionFixture& f) { EXPECT_TRUE(withdraw_permissions_and_stop(nullptr, f.state, &post_cancel_notice)); }},
      {"expiry of the whole-PC permission",
       [](MissionFixture& f) {
         expire_whole_pc_grant(std::make_shared<testing::FakeWebView>(), f.state, &post_cancel_notice);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MissionFixture f;
    const fs::path file = autorisations_file_path(f.home.permissions(), "acc-1");
    fs::create_directories(file.parent_path());
    // Written by a newer version: the list is not an array.
    const std::string newer = R"({"version":2,"autorisations":{"liste":[]}})";
    std::ofstream(file, std::ios::binary) << newer;
    f.state.grant->set(files_grant());
    c.write(f);
    EXPECT_FALSE(f.state.grant->get());
    EXPECT_EQ(testing::kept_unreadable(file), std::vector<std::string>{newer});
    std::ifstream written(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << written.rdbuf();
    EXPECT_EQ(bytes.str(), *fichier_text({}));
  }
}

TEST(AvailabilityWatcher, StopsOnDeadlineAndScheduleAndExpiresWholePcRecords) {
  MissionFixture f;
  fs::path other = f.home.folder("Autre");
  ASSERT_TRUE(write_autorisations(f.home.permissions(), "acc-1",
                                  {record(f.root, false), record(f.home.home(), true), record(other, false)}));
  Grant whole;
  whole.files = whole.documents = whole.browser = whole.browser_mcp = whole.terminal = whole.terminal_auto = true;
  whole.perimetre = Perimetre::poste;
  whole.tout = true;
  auto always = [](const Availability&) { return true; };
  auto app = std::make_shared<testing::FakeWebView>();

  // No application handle yet: the mission is stopped, the file keeps its whole-PC record.
  AppHandleSlot slot = new_app_handle_slot();
  ASSERT_TRUE(start_mission(f.env, f.state, whole));
  f.state.session_id->set("S");
  availability_turn(f.state, slot, kStart + 1h - 1ns, always, &post_cancel_notice);
  EXPECT_TRUE(f.state.current_mission->get()) << "deadline not reached";
  availability_turn(f.state, slot, kStart + 1h, always, &post_cancel_notice);
  EXPECT_FALSE(f.state.current_mission->get());
  EXPECT_EQ(f.cancels(), 1u);
  EXPECT_EQ(read_autorisations(f.home.permissions(), "acc-1").size(), 3u);

  // With the handle: the whole-PC records go, the others stay in their order.
  slot->set(app);
  f.state.grant->set(whole);
  ASSERT_TRUE(start_mission(f.env, f.state, whole));
  availability_turn(f.state, slot, kStart + 2h, always, &post_cancel_notice);
  EXPECT_FALSE(f.state.current_mission->get());
  EXPECT_FALSE(f.state.grant->get());
  EXPECT_FALSE(f.state.authorised_folder->get());
  auto left = read_autorisations(f.home.permissions(), "acc-1");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].racine, f.root);
  EXPECT_EQ(left[1].racine, other);

  // A folder mission past its schedule is stopped without touching the file.
  f.state.authorised_folder->set(f.root);
  ASSERT_TRUE(start_mission(f.env, f.state, files_grant()));
  availability_turn(f.state, slot, kStart + 1s, [](const Availability&) { return false; }, &post_cancel_notice);
  EXPECT_FALSE(f.state.current_mission->get());
  EXPECT_EQ(read_autorisations(f.home.permissions(), "acc-1").size(), 2u);
}

}  // namespace
}  // namespace talvo
