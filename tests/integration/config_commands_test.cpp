// The configuration commands, with scripted dialog answers, real folders under a scratch home, the
// fake service for the cancel notice and the fake Node worker for the journal commands.
#include <gtest/gtest.h>
#include <unistd.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/autorisations.hpp"
#include "link/bridge/config_commands.hpp"
#include "operations/helper_process.hpp"
#include "operations/missions.hpp"
#include "operations/node_worker.hpp"
#include "platform/files.hpp"
#include "support/fake_service.hpp"
#include "support/link_fixture.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/terminal_env.hpp"
#include "support/worker_app.hpp"
#include "util/base64.hpp"
#include "util/uuid.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kCancel = "/api/code-agent/cancel";
const Json kAlways = {{"activeMinutes", 0}, {"days", {0, 1, 2, 3, 4}}, {"end", 1020}, {"from", 0},
                      {"idleMinutes", 45}, {"mode", "always"},       {"start", 480},  {"until", 0}};
// A one-time range long past: the schedule does not allow work now.
const Json kPast = {{"activeMinutes", 0}, {"days", {0}}, {"end", 1020}, {"from", 1000}, {"idleMinutes", 45},
                    {"mode", "once"},     {"start", 480}, {"until", 2000}};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Sets an environment variable for the test's lifetime (the one-shot worker inherits it).
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

class ConfigCommands : public ::testing::Test {
 protected:
  ConfigCommands() {
    testing::sign_in(state);
    service.set_default("POST", kCancel, testing::FakeAnswer{});
    env.dialogs = dialogs;
    env.desktop_dir = [] { return platform::desktop_dir(); };
    env.available_now = [](const Availability& a) { return is_available_now(a); };
    env.start_mission = [](const AppHandlePtr& app, const State& s, Grant grant) {
      return start_mission(app, s, std::move(grant));
    };
  }

  std::optional<std::string> command(const std::string& action, Json args = Json::object()) {
    return handle_config_command(app, state, ConfigCommand{"c-1", action, std::move(args)}, env);
  }
  // A running mission of the folder in force (started the program's way).
  std::string start_mission_in(const fs::path& folder) {
    state.authorised_folder->set(folder);
    Grant grant;
    grant.files = true;
    auto started = start_mission(app, state, grant);
    EXPECT_TRUE(started) << started.error();
    return state.current_mission->get()->id;
  }
  std::vector<Autorisation> stored() { return read_autorisations(home.permissions(), "acc-1"); }
  Autorisation record(const fs::path& folder, const std::string& label) {
    Autorisation r;
    r.racine = folder;
    r.label = label;
    r.files = true;
    return r;
  }
  // A past mission folder with its meta file and a journal (text, or none).
  fs::path past_mission(const std::string& name, const std::string& meta,
                        std::optional<std::string> journal = R"({"entrees":[{"op":"creation","path":"n.txt"}]})") {
    const fs::path folder = home.backups() / name;
    fs::create_directories(folder);
    std::ofstream(folder / "meta.json") << meta;
    if (journal) std::ofstream(folder / "journal.json") << *journal;
    return folder;
  }
  // The meta file's text; without "accountId" when `account` is none.
  static std::string meta(std::optional<Json> account, const Json& root) {
    Json m = {{"at", 1}, {"mission", "x"}, {"perimetre", "dossier"}, {"root", root}};
    if (account) m["accountId"] = *account;
    return to_json_text(m);
  }

  testing::TempHome home;
  testing::FakeService service;
  State state = testing::client_state(service.origin());
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  std::shared_ptr<testing::ResourceApp> app = std::make_shared<testing::ResourceApp>(testing::fake_worker_app_dir());
  ConfigCommandEnvironment env;
  fs::path projet = home.folder("Projet");
};

TEST_F(ConfigCommands, OnlyTheSixNamesAreCommands) {
  for (const char* action : {"", "Stop", "STOP", "authorizes", "authorizeX", "folders", "oublie", "undo ", "pause"})
    EXPECT_EQ(command(action), "Commande de configuration inconnue") << action;
  EXPECT_TRUE(dialogs->asked().empty());
}

TEST_F(ConfigCommands, StopEndsTheMissionAndCancelsTheSession) {
  start_mission_in(projet);
  state.session_id->set("s-9");
  EXPECT_EQ(command("stop"), std::nullopt);
  EXPECT_FALSE(state.current_mission->get());
  EXPECT_FALSE(state.session_id->get());
  ASSERT_EQ(service.requests_to("POST", kCancel).size(), 1u);
  EXPECT_EQ(service.requests_to("POST", kCancel)[0].body, R"({"sessionId":"s-9"})");
}

TEST_F(ConfigCommands, JournalCommandRefusals) {
  const std::string id = new_uuid_v4();
  const std::string other = new_uuid_v4();
  const std::string no_account = new_uuid_v4();
  const std::string bad_root = new_uuid_v4();
  const std::string gone = new_uuid_v4();
  past_mission(id, meta("acc-1", projet.string()));
  past_mission(other, meta("acc-2", projet.string()));
  past_mission(no_account, meta(std::nullopt, projet.string()));
  past_mission(bad_root, meta("acc-1", 7));
  past_mission(gone, meta("acc-1", (home.root() / "disparu").string()));
  const std::string bad_meta = new_uuid_v4();
  past_mission(bad_meta, "{\"accountId\":\"acc-1\",");

  struct Case {
    const char* action;
    Json args;
    std::string answer;
  } cases[] = {
      {"undo", Json::object(), "Mission inconnue"},
      {"keep", {{"mission", 12}}, "Mission inconnue"},
      {"undo", {{"mission", "pas-un-uuid"}}, "Mission inconnue"},
      {"undo", {{"mission", "../" + id}}, "Mission inconnue"},
      {"keep", {{"mission", new_uuid_v4()}}, "Mission inconnue"},
      {"undo", {{"mission", other}}, "Journal appartenant a un autre compte"},
      {"keep", {{"mission", no_account}}, "Journal appartenant a un autre compte"},
      {"undo", {{"mission", bad_root}}, "Dossier de la mission inconnu"},
      {"undo", {{"mission", gone}}, "Le dossier de la mission n'existe plus : restauration impossible, les copies sont conservées"},
  };
  for (const Case& c : cases) EXPECT_EQ(command(c.action, c.args), c.answer) << c.action << " " << c.args.dump();
  // Not JSON: the reader's own text.
  auto unreadable = command("undo", {{"mission", bad_meta}});
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(*unreadable, parse_json_strict("{\"accountId\":\"acc-1\",").error());

  // While a service session is held, even a valid id is refused first.
  state.session_id->set("s-1");
  EXPECT_EQ(command("undo", {{"mission", id}}), "Arrêter la mission en cours avant de confirmer");
  EXPECT_EQ(command("keep", {{"mission", 12}}), "Mission inconnue");
}

TEST_F(ConfigCommands, AMetaFileIsReadWithinItsBound) {
  // Each meta file holds a valid meta text, padded with white space (which JSON allows after the
  // value) or grown without writing (a sparse file) to its size.
  struct Case {
    const char* name;
    std::uint64_t size;
    bool sparse;
    std::string answer;  // after "Le fichier « {path} »" when refused
    bool refused;
  };
  const std::string gone = "Le dossier de la mission n'existe plus : restauration impossible, les copies sont conservées";
  const Case cases[] = {
      {"200 GiB, sparse", 200ULL << 30, true, " dépasse 1 Mio : il n’est pas lu.", true},
      {"one byte over 1 MiB", (1ULL << 20) + 1, false, " dépasse 1 Mio : il n’est pas lu.", true},
      // Read whole: the command goes on to the mission's folder, which is gone.
      {"1 MiB exactly", 1ULL << 20, false, gone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = new_uuid_v4();
    const std::string text = meta("acc-1", (home.root() / "disparu").string());
    const fs::path folder =
        past_mission(id, c.sparse ? text : text + std::string(c.size - text.size(), ' '));
    if (c.sparse) {
      ASSERT_EQ(::truncate((folder / "meta.json").c_str(), static_cast<off_t>(c.size)), 0);
    }
    ASSERT_EQ(fs::file_size(folder / "meta.json"), c.size);
    std::optional<std::string> answer;
    ASSERT_NO_THROW(answer = command("undo", {{"mission", id}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.refused ? "Le fichier « " + (folder / "meta.json").string() + " »" + c.answer : c.answer);
  }
}

TEST_F(ConfigCommands, UndoRestoresThroughTheWorkerAndKeepNeedsNoRootFolder) {
  const fs::path log = home.root() / "worker.log";
  ScopedEnv logged("TALVO_FAKE_WORKER_LOG", log.string());
  // The mission changed "rapport.txt" (a copy was kept) and created "nouveau.txt".
  std::ofstream(projet / "rapport.txt") << "modifié";
  std::ofstream(projet / "nouveau.txt") << "créé";
  // The folder is named by the id in another of its written forms, as the service sent it.
  const std::string id = "{" + upper(new_uuid_v4()) + "}";
  const fs::path folder = past_mission(
      id, meta("acc-1", projet.string()),
      R"({"entrees":[{"op":"modification","path":"rapport.txt","copy":"copie-1"},{"op":"creation","path":"nouveau.txt"}]})");
  std::ofstream(folder / "copie-1") << "original";

  EXPECT_EQ(command("undo", {{"mission", id}}), std::nullopt);
  EXPECT_EQ(testing::read_text(projet / "rapport.txt"), "original");
  EXPECT_FALSE(fs::exists(projet / "nouveau.txt"));
  EXPECT_EQ(testing::read_text(log), R"({"action":"journal.annuler","args":{},"backups":")" + folder.string() +
                                          R"(","root":")" + projet.string() + "\"}\n{\"action\":\"stop\"}\n");

  // "keep" runs even when the mission's folder is gone; the meta file without "accountId" is the
  // privileged account's.
  const std::string kept = new_uuid_v4();
  past_mission(kept, meta(std::nullopt, (home.root() / "disparu").string()));
  EXPECT_EQ(command("keep", {{"mission", kept}}), "Journal appartenant a un autre compte");
  state.privileged_account->set(true);
  EXPECT_EQ(command("keep", {{"mission", kept}}), std::nullopt);
  EXPECT_EQ(testing::read_text(home.backups() / kept / "journal.json"), R"({"entrees":[]})");
}

TEST_F(ConfigCommands, JournalWorkerOutcomes) {
  const std::string id = new_uuid_v4();
  past_mission(id, meta("acc-1", projet.string()));
  struct Case {
    const char* mode;
    std::string answer;
  } cases[] = {
      {"fail", "Restauration refusée par le test"},
      {"fail-bare", "Échec"},
      {"close", parse_json("").error()},
      {"garbage", parse_json("pas du JSON\n").error()},
  };
  for (const Case& c : cases) {
    ScopedEnv mode("TALVO_FAKE_JOURNAL", c.mode);
    EXPECT_EQ(command("undo", {{"mission", id}}), c.answer) << c.mode;
  }

  // A worker that never answers and ignores "stop" is ended when the bound passes.
  ScopedEnv hang("TALVO_FAKE_JOURNAL", "hang");
  env.journal_worker_limit = 400ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(command("keep", {{"mission", id}}), std::string(kJournalWorkerTimeoutText));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  // Without its resources the worker cannot start: the resolver's text.
  app->unresolvable = true;
  EXPECT_EQ(command("keep", {{"mission", id}}), "Dossier des ressources introuvable");
}

TEST_F(ConfigCommands, FolderChoosesTheDesktopOrAPickedFolder) {
  const fs::path desktop = home.folder("Desktop");
  EXPECT_EQ(command("folder", {{"desktop", true}}), std::nullopt);
  EXPECT_EQ(state.authorised_folder->get(), fs::canonical(desktop));
  EXPECT_TRUE(dialogs->asked().empty());

  // "desktop" counts only as the value true: the picker opens, with its title.
  dialogs->answer(std::nullopt);
  EXPECT_EQ(command("folder", {{"desktop", "true"}}), "Sélection annulée");
  ASSERT_EQ(dialogs->asked().size(), 1u);
  EXPECT_TRUE(dialogs->asked()[0].folder_picker);
  EXPECT_EQ(dialogs->asked()[0].title, "Talvo — dossier à autoriser");

  std::ofstream(home.home() / "fichier.txt") << "x";
  fs::create_directory_symlink(projet, home.home() / "lien");
  struct Case {
    fs::path picked;
    std::optional<std::string> answer;
  } cases[] = {
      {home.home() / "fichier.txt", "Dossier introuvable"},
      {home.home() / "absent", io_error_to_string(ENOENT)},
      {home.home() / "lien", std::nullopt},
  };
  for (const Case& c : cases) {
    dialogs->answer(c.picked.string());
    EXPECT_EQ(command("folder"), c.answer) << c.picked;
  }
  // The link was resolved: the folder itself is in force.
  EXPECT_EQ(state.authorised_folder->get(), fs::canonical(projet));
}

TEST_F(ConfigCommands, FolderKeepsTheMissionOnlyForTheSameFolder) {
  start_mission_in(fs::canonical(projet));
  state.grant->set(Grant{});
  dialogs->answer((projet / ".").string());
  EXPECT_EQ(command("folder"), std::nullopt);
  EXPECT_TRUE(state.current_mission->get());
  EXPECT_TRUE(state.grant->get());

  const fs::path other = home.folder("Autre");
  dialogs->answer(other.string());
  EXPECT_EQ(command("folder"), std::nullopt);
  EXPECT_FALSE(state.current_mission->get());
  EXPECT_FALSE(state.grant->get());
  EXPECT_EQ(state.authorised_folder->get(), fs::canonical(other));

  state.session_id->set("s-1");
  EXPECT_EQ(command("folder", {{"desktop", true}}), "Arrêtez la mission avant de changer de dossier");
}

TEST_F(ConfigCommands, OublierForgetsAStoredPermission) {
  const fs::path autre = home.folder("Autre");
  ASSERT_TRUE(write_autorisations(home.permissions(), "acc-1", {record(projet, "Projet"), record(autre, "Autre")}));
  EXPECT_EQ(command("oublier"), "Dossier inconnu");
  EXPECT_EQ(command("oublier", {{"label", "projet"}}), "Dossier autorisé introuvable");

  // The permission in force, while the service session runs: refused, nothing written.
  start_mission_in(projet);
  state.session_id->set("s-1");
  EXPECT_EQ(command("oublier", {{"label", "Projet"}}), "Arrêtez la mission avant de retirer l’accès à ce dossier");
  EXPECT_EQ(stored().size(), 2u);
  // Another permission goes while the mission runs on.
  EXPECT_EQ(command("oublier", {{"label", "Autre"}}), std::nullopt);
  EXPECT_EQ(stored(), std::vector<Autorisation>{record(projet, "Projet")});
  EXPECT_TRUE(state.current_mission->get());

  // Once the session is over, the one in force goes too, and everything it allowed.
  state.session_id->set(std::nullopt);
  state.grant->set(Grant{});
  EXPECT_EQ(command("oublier", {{"label", "Projet"}}), std::nullopt);
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(state.current_mission->get());
  EXPECT_FALSE(state.grant->get());
  EXPECT_FALSE(state.authorised_folder->get());
}

TEST_F(ConfigCommands, AuthorizeRefusals) {
  const Availability before = state.availability->get();
  Json zero_idle = kAlways;
  zero_idle["idleMinutes"] = 0;
  EXPECT_EQ(command("authorize", {{"files", true}}), "Réglages Desktop invalides");
  EXPECT_EQ(command("authorize", {{"availability", "always"}}), "Réglages Desktop invalides");
  EXPECT_EQ(command("authorize", {{"availability", zero_idle}}), validate_availability(*read_availability_value(zero_idle)));
  EXPECT_EQ(command("authorize", {{"availability", kAlways}, {"files", true}}), "Choisir un dossier");
  state.authorised_folder->set(projet);
  state.session_id->set("s-1");
  EXPECT_EQ(command("authorize", {{"availability", kAlways}, {"files", true}}),
            "Arrêtez la mission avant de changer ses réglages");
  state.session_id->set(std::nullopt);

  // Anything but Yes in the consent dialog: nothing changes.
  dialogs->answer("no");
  EXPECT_EQ(command("authorize", {{"availability", kAlways}, {"files", true}}), "Refusé sur le PC : aucun accès accordé.");
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(fs::exists(home.preferences()));
  EXPECT_EQ(state.availability->get(), before);
  EXPECT_FALSE(state.grant->get());
  EXPECT_FALSE(state.current_mission->get());
}

TEST_F(ConfigCommands, AuthorizeAfterConsentStoresAndStarts) {
  state.authorised_folder->set(projet);
  dialogs->answer("yes");
  const Json args = {{"availability", kAlways},   {"origins", {"https://a.example", 3, "https://b.example"}},
                     {"terminal", false},        {"terminalAuto", true},
                     {"files", true},            {"documents", "true"},
                     {"browserMcp", true},       {"perimetre", "Poste"}};
  EXPECT_EQ(command("authorize", args), std::nullopt);

  Grant expected;
  expected.origins = {"https://a.example", "https://b.example"};
  expected.files = true;
  expected.browser_mcp = true;
  ASSERT_EQ(dialogs->asked().size(), 1u);
  EXPECT_EQ(dialogs->asked()[0].level, MessageLevel::Warning);
  EXPECT_EQ(dialogs->asked()[0].title, "Talvo Desktop — autoriser ce dossier ?");
  EXPECT_EQ(dialogs->asked()[0].text, describe_autorisation("a@b.fr", projet, expected, expected.origins));
  EXPECT_TRUE(dialogs->asked()[0].buttons.empty());

  Autorisation saved = record(projet, "Projet");
  saved.browser_mcp = true;
  saved.origins = expected.origins;
  EXPECT_EQ(stored(), std::vector<Autorisation>{saved});
  EXPECT_EQ(state.grant->get(), expected);
  EXPECT_EQ(state.availability->get().idleMinutes, 45u);
  EXPECT_EQ(testing::read_text(home.preferences() / (base64url_encode("acc-1") + ".json")),
            write_availability_json(state.availability->get()));
  std::optional<Mission> mission = state.current_mission->get();
  ASSERT_TRUE(mission);
  EXPECT_EQ(mission->idle_duration, 45min);
  EXPECT_FALSE(mission->poste);
  EXPECT_FALSE(mission->terminal_auto);
}

TEST_F(ConfigCommands, AuthorizeCoveredByAStoredPermissionAsksNothing) {
  Autorisation parent = record(home.home(), "home");
  parent.terminal = true;
  Autorisation mine = record(projet, "Projet");
  mine.terminal = mine.terminal_auto = true;
  mine.origins = {"https://a.example"};
  const fs::path autre = home.folder("Autre");
  ASSERT_TRUE(write_autorisations(home.permissions(), "acc-1", {parent, record(autre, "Autre"), mine}));
  state.authorised_folder->set(projet);
  state.active_ms->set(5000);

  const Json args = {{"availability", kAlways}, {"origins", {"https://a.example"}}, {"terminal", true},
                     {"terminalAuto", true},    {"files", true}};
  EXPECT_EQ(command("authorize", args), std::nullopt);
  EXPECT_TRUE(dialogs->asked().empty());
  EXPECT_EQ(stored(), (std::vector<Autorisation>{mine, parent, record(autre, "Autre")}));
  EXPECT_TRUE(fs::exists(home.preferences() / (base64url_encode("acc-1") + ".json")));
  EXPECT_TRUE(state.current_mission->get());
  EXPECT_EQ(state.active_ms->get(), 0u);

  // A stored permission of the parent folder does not count: the user is asked.
  stop_everything(state);
  state.authorised_folder->set(home.folder("Projet/sous-dossier"));
  dialogs->answer("no");
  EXPECT_EQ(command("authorize", {{"availability", kAlways}, {"terminal", true}}), "Refusé sur le PC : aucun accès accordé.");
  EXPECT_EQ(dialogs->asked().size(), 1u);
}

TEST_F(ConfigCommands, AuthorizeOutsideTheScheduleStartsNoMission) {
  state.authorised_folder->set(projet);
  start_mission_in(projet);
  dialogs->answer("yes");
  EXPECT_EQ(command("authorize", {{"availability", kPast}, {"documents", true}}), std::nullopt);
  EXPECT_FALSE(state.current_mission->get());  // the earlier mission was stopped, none started
  ASSERT_TRUE(state.grant->get());
  EXPECT_TRUE(state.grant->get()->documents);
  EXPECT_EQ(state.availability->get().mode, "once");
}

TEST_F(ConfigCommands, AuthorizeKeepsAnUnreadablePermissionFileBeside) {
  const fs::path file = autorisations_file_path(home.permissions(), "acc-1");
  fs::create_directories(file.parent_path());
  // A hand edit left a trailing comma: the file reads as no permission.
  const std::string broken = R"({"version":1,"autorisations":[{"racine":")" + projet.string() +
                             R"(","label":"Projet","files":true,"documents":false,"browser":false},]})";
  std::ofstream(file, std::ios::binary) << broken;
  // Forgetting finds nothing to remove and writes nothing.
  EXPECT_EQ(command("oublier", {{"label", "Projet"}}), "Dossier autorisé introuvable");
  EXPECT_EQ(testing::read_text(file), broken);

  state.authorised_folder->set(projet);
  dialogs->answer("yes");
  EXPECT_EQ(command("authorize", {{"availability", kAlways}, {"files", true}}), std::nullopt);
  EXPECT_EQ(stored(), std::vector<Autorisation>{record(projet, "Projet")});
  EXPECT_EQ(testing::kept_unreadable(file), std::vector<std::string>{broken});
}

TEST_F(ConfigCommands, AuthorizeWhoseOriginsPassTheReadBoundChangesNothing) {
  const fs::path autre = home.folder("Autre");
  ASSERT_TRUE(write_autorisations(home.permissions(), "acc-1", {record(autre, "Autre")}));
  const Availability before = state.availability->get();
  state.authorised_folder->set(projet);
  dialogs->answer("yes");
  // Two origins of half the bound each: the file written would be past it.
  const std::string half(kMaxAutorisationsFileBytes / 2, 'a');
  const Json args = {{"availability", kAlways},
                     {"files", true},
                     {"origins", {"https://" + half + ".example", "https://" + half + ".example.fr"}}};
  EXPECT_EQ(command("authorize", args), std::string(kAutorisationsTooLargeText));
  EXPECT_EQ(stored(), std::vector<Autorisation>{record(autre, "Autre")});
  EXPECT_FALSE(state.grant->get());
  EXPECT_FALSE(state.current_mission->get());
  EXPECT_EQ(state.availability->get(), before);
  EXPECT_FALSE(fs::exists(home.preferences()));
}

}  // namespace
}  // namespace talvo
