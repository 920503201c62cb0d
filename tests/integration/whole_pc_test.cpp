#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/menu.hpp"
#include "app/whole_pc.hpp"
#include "operations/missions.hpp"
#include "support/fake_service.hpp"
#include "support/link_fixture.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempHome;

struct WholePcFixture {
  TempHome home;
  State state = testing::client_state("http://127.0.0.1:9");
  std::shared_ptr<testing::FakeWebView> app = std::make_shared<testing::FakeWebView>();
  WholePcFixture() {
    testing::sign_in(state, "acc-1", "marie@example.fr");
    app->bar = build_menu_bar();
  }
  std::optional<std::string> duration_file() {
    std::ifstream in(home.preferences() / "YWNjLTE.duree-tout", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::uint32_t checked_minutes() {
    std::vector<std::uint32_t> checked;
    for (std::uint32_t m : kDurationMinutes)
      if (find_menu_item(app->bar->items, duration_item_id(m))->checked) checked.push_back(m);
    EXPECT_EQ(checked.size(), 1u);
    return checked.empty() ? 9999 : checked[0];
  }
};

Autorisation folder_record(const fs::path& folder, std::vector<std::string> origins = {}) {
  Autorisation a;
  a.racine = folder;
  a.label = folder.filename().string();
  a.files = true;
  a.origins = std::move(origins);
  return a;
}

TEST(WholePcGrant, RefusesWhenSignedOutOrWhileAMissionRuns) {
  WholePcFixture f;
  f.state.session_id->set("S");
  f.state.signed_in->set(false);
  auto refused = grant_whole_pc(f.app, f.state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Connectez d'abord Talvo Desktop à votre compte (la page de connexion s'ouvre dans votre navigateur).");
  f.state.signed_in->set(true);
  refused = grant_whole_pc(f.app, f.state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Une mission est en cours : arrêtez-la avant de changer les permissions.");
  EXPECT_FALSE(fs::exists(f.home.permissions()));
  EXPECT_FALSE(f.state.grant->get());
}

TEST(WholePcGrant, PutsTheProfileRecordFirstAndStartsTheMission) {
  WholePcFixture f;
  fs::path a = f.home.folder("A"), b = f.home.folder("B");
  ASSERT_TRUE(write_autorisations(f.home.permissions(), "acc-1",
                                  {folder_record(a), folder_record(b), folder_record(f.home.home(), {"https://x.fr"})}));
  f.state.whole_pc_minutes->set(0);
  f.state.active_ms->set(123);
  auto granted = grant_whole_pc(f.app, f.state);
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_EQ(*granted,
            "Tout est autorisé pour marie@example.fr : fichiers, documents Office, navigateurs (Edge et Chrome MCP) et "
            "terminal sur tout le PC, sans confirmation par commande.\n\nRestent toujours exclus : Windows, Program "
            "Files, ProgramData, les autres comptes Windows et les dossiers d'identifiants. Les commandes destructrices "
            "restent confirmées et chaque changement de fichier est journalisé (garder ou restaurer).\n\nDurée : "
            "jusqu'à l'arrêt sans activité. Menu Permissions \xE2\x86\x92 « Arrêter et retirer les permissions » pour "
            "tout retirer.");
  auto records = read_autorisations(f.home.permissions(), "acc-1");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].racine, fs::canonical(f.home.home()));
  EXPECT_TRUE(records[0].files && records[0].documents && records[0].browser && records[0].browser_mcp &&
              records[0].terminal && records[0].terminal_auto && records[0].tout);
  EXPECT_EQ(records[0].perimetre, Perimetre::poste);
  EXPECT_EQ(records[0].origins, std::vector<std::string>{"https://x.fr"});
  EXPECT_EQ(records[1].racine, a);
  EXPECT_EQ(records[2].racine, b);

  EXPECT_EQ(f.state.grant->get(), whole_pc_grant());
  EXPECT_EQ(f.state.authorised_folder->get(), fs::canonical(f.home.home()));
  auto mission = f.state.current_mission->get();
  ASSERT_TRUE(mission);
  EXPECT_TRUE(mission->poste);
  EXPECT_TRUE(mission->whole_pc_duration);
  EXPECT_EQ(mission->idle_duration, 3'153'600'000s);
}

TEST(WholePcGrant, OutsideTheScheduleStoresAndGrantsWithoutAMission) {
  WholePcFixture f;
  f.state.availability->set(Availability{.mode = "once", .from = 1000, .until = 2000});
  auto granted = grant_whole_pc(f.app, f.state);
  ASSERT_TRUE(granted);
  EXPECT_NE(granted->find("Durée : 1 heure sans activité."), std::string::npos);
  EXPECT_TRUE(f.state.grant->get());
  EXPECT_FALSE(f.state.current_mission->get());
  EXPECT_EQ(read_autorisations(f.home.permissions(), "acc-1").size(), 1u);
}

TEST(WholePcGrant, KeepsAnUnreadablePermissionFileBeside) {
  WholePcFixture f;
  const fs::path file = autorisations_file_path(f.home.permissions(), "acc-1");
  fs::create_directories(file.parent_path());
  const std::string broken = R"({"version":1,"autorisations":[],})";
  std::ofstream(file, std::ios::binary) << broken;
  auto granted = grant_whole_pc(f.app, f.state);
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_EQ(read_autorisations(f.home.permissions(), "acc-1").size(), 1u);
  EXPECT_EQ(testing::kept_unreadable(file), std::vector<std::string>{broken});
}

TEST(WholePcGrant, RefusedWhenTheListWouldPassTheReadBound) {
  WholePcFixture f;
  // A stored record whose origin fills the file up to the bound: no room for the whole-PC record.
  Autorisation full = folder_record(f.home.folder("A"), {""});
  auto base = fichier_text({full});
  ASSERT_TRUE(base);
  full.origins[0] = std::string(kMaxAutorisationsFileBytes - base->size(), 'a');
  ASSERT_TRUE(write_autorisations(f.home.permissions(), "acc-1", {full}));

  auto refused = grant_whole_pc(f.app, f.state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kAutorisationsTooLargeText);
  EXPECT_EQ(read_autorisations(f.home.permissions(), "acc-1"), std::vector<Autorisation>{full});
  EXPECT_FALSE(f.state.grant->get());
  EXPECT_FALSE(f.state.authorised_folder->get());
  EXPECT_FALSE(f.state.current_mission->get());
}

TEST(WholePcDuration, ChoiceWritesTheFileMarksTheMenuAndReArmsOnlyAWholePcMission) {
  WholePcFixture f;
  ASSERT_TRUE(grant_whole_pc(f.app, f.state));
  auto before = std::chrono::steady_clock::now();
  set_whole_pc_duration(f.app, f.state, 1440);
  auto mission = f.state.current_mission->get();
  EXPECT_EQ(mission->idle_duration, 86400s);
  EXPECT_GE(mission->deadline, before + 86400s);
  EXPECT_LE(mission->deadline, std::chrono::steady_clock::now() + 86400s);
  EXPECT_EQ(f.duration_file(), "1440");
  EXPECT_EQ(f.checked_minutes(), 1440u);
  EXPECT_EQ(f.state.whole_pc_minutes->get(), 1440u);

  // A folder mission keeps its deadline.
  stop_everything(f.state);
  f.state.authorised_folder->set(f.home.folder("Projet"));
  ASSERT_TRUE(start_mission(f.app, f.state, Grant{.files = true}));
  auto deadline = f.state.current_mission->get()->deadline;
  set_whole_pc_duration(f.app, f.state, 480);
  set_whole_pc_duration(f.app, f.state, 480);
  EXPECT_EQ(f.state.current_mission->get()->deadline, deadline);
  EXPECT_EQ(f.checked_minutes(), 480u);
  EXPECT_EQ(f.duration_file(), "480");
}

TEST(WholePcDuration, RestoreReadsTheFileOr60) {
  struct Case {
    std::optional<std::string> text;
    std::uint32_t minutes;
  };
  for (const Case& c : {Case{" 480 \n", 480}, Case{"0", 0}, Case{"10080", 10080}, Case{"45", 60}, Case{"abc", 60},
                        Case{"-480", 60}, Case{"", 60}, Case{"+480", 60}, Case{"4294967296", 60},
                        Case{"00480", 480}, Case{std::nullopt, 60}}) {
    SCOPED_TRACE(c.text.value_or("(no file)"));
    WholePcFixture f;
    f.state.whole_pc_minutes->set(1440);
    if (c.text) {
      fs::create_directories(f.home.preferences());
      std::ofstream(f.home.preferences() / "YWNjLTE.duree-tout", std::ios::binary) << *c.text;
    }
    restore_whole_pc_duration(f.app, f.state);
    EXPECT_EQ(f.state.whole_pc_minutes->get(), c.minutes);
    EXPECT_EQ(f.checked_minutes(), c.minutes);
  }
}

}  // namespace
}  // namespace talvo
