#include <gtest/gtest.h>

#include "operations/policy/operation_check.hpp"
#include "support/policy_fakes.hpp"

namespace talvo {
namespace {

using testing::CheckHarness;
using testing::FakeEnvironment;
using testing::FakeWindowsFs;
using testing::windows_environment;

const std::string kRoot = "C:\\Users\\ana\\Projets\\site";
const std::string kMissionId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kExpired = "Mission désactivée ou expirée";
const std::string kNotAllowed = "Capacité non autorisée pour cette mission";
const std::string kTerminal =
    "Terminal non autorisé pour ce dossier : cochez « Terminal » dans Talvo Desktop (Mon compte ou carte du chat), "
    "puis confirmez sur le PC";
const std::string kProtected = "Fichier système protégé";
const std::string kRelativeRequired = "Chemin relatif requis (séparateurs /)";
const std::string kForbidden = "Chemin interdit";

enum Cap : unsigned { Files = 1, Documents = 2, Browser = 4, BrowserMcp = 8, Deploy = 16, Terminal = 32, Poste = 64 };

class OperationCheck : public ::testing::Test {
 protected:
  OperationCheck() { fs.add_dir(kRoot); }

  Mission mission(unsigned caps) const {
    Mission m;
    m.id = kMissionId;
    m.root = kRoot;
    m.deadline = harness.now + std::chrono::minutes(30);
    m.files = caps & Files;
    m.documents = caps & Documents;
    m.browser = caps & Browser;
    m.browser_mcp = caps & BrowserMcp;
    m.deploy = caps & Deploy;
    m.terminal = caps & Terminal;
    m.poste = caps & Poste;
    m.windows[1234] = Json{{"pid", 1234}, {"title", "Bloc-notes"}};
    m.windows[4294967295u] = Json{{"pid", 4294967295u}};
    return m;
  }
  std::optional<std::string> check(const Mission& m, const std::string& action, Json args) {
    return check_operation(harness.context(), m, Operation{kMissionId, action, std::move(args)});
  }

  FakeEnvironment env = windows_environment();
  FakeWindowsFs fs;
  CheckHarness harness{env, fs};
};

TEST_F(OperationCheck, MissionMustBeThisOneAndLive) {
  Mission m = mission(Files);
  const Json args{{"path", "a.txt"}};
  EXPECT_EQ(check_operation(harness.context(), m, Operation{"autre-mission", "files.read", args}), kExpired);
  EXPECT_EQ(check_operation(harness.context(), m, Operation{kMissionId + " ", "files.read", args}), kExpired);

  // Stale mission: refused before the arguments (here not even an object) are looked at.
  m.deadline = harness.now;
  EXPECT_EQ(check(m, "files.read", Json()), kExpired);
  m.deadline = harness.now + std::chrono::nanoseconds(1);
  EXPECT_EQ(check(m, "files.read", args), std::nullopt);

  harness.available = false;
  EXPECT_EQ(check(m, "files.read", Json()), kExpired);
  harness.available = true;

  EXPECT_EQ(check_operation_in_mission(harness.context(), std::nullopt, Operation{kMissionId, "files.read", args}),
            "Mission arrêtée");
  EXPECT_EQ(check_operation_in_mission(harness.context(), m, Operation{kMissionId, "files.read", args}), std::nullopt);
}

TEST_F(OperationCheck, ArgumentsMustBeABoundedObject) {
  const Mission m = mission(Files);
  EXPECT_EQ(check(m, "files.read", Json::array()), "Arguments objet requis");
  EXPECT_EQ(check(m, "files.read", Json()), "Arguments objet requis");
  EXPECT_EQ(check(m, "files.read", "a.txt"), "Arguments objet requis");

  Json args{{"pad", ""}, {"path", "notes.txt"}};
  const std::size_t base = to_json_text(args).size();
  args["pad"] = std::string(500000 - base, 'x');
  ASSERT_EQ(to_json_text(args).size(), 500000u);
  EXPECT_EQ(check(m, "files.read", args), std::nullopt);
  args["pad"] = std::string(500001 - base, 'x');
  EXPECT_EQ(check(m, "files.read", args), "Arguments trop volumineux");
  // Escapes count as written: 100 000 line feeds take 200 000 bytes.
  args["pad"] = std::string(250000, '\n');
  EXPECT_EQ(check(m, "files.read", args), "Arguments trop volumineux");
}

TEST_F(OperationCheck, CapabilityRows) {
  const std::string background_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    unsigned caps;
    std::string action;
    Json args;
    std::optional<std::string> answer;
  };
  const Json path{{"path", "a.txt"}};
  const std::vector<Case> cases = {
      {Files, "files.list", Json::object(), std::nullopt},
      {Files, "files.write", path, std::nullopt},
      {Documents | Browser | Terminal, "files.read", path, kNotAllowed},
      {Files, "files.rename", path, kNotAllowed},
      {Files, "files.open", Json{{"path", "notes.txt"}}, std::nullopt},
      {Documents, "files.open", Json{{"path", "a/Report.DOCX"}}, std::nullopt},
      {Files | Documents, "files.open", Json{{"path", "setup.exe"}}, kNotAllowed},
      {Files | Documents, "files.open", Json::object(), kNotAllowed},
      {Files | Documents, "files.open", Json{{"path", 3}}, kNotAllowed},
      {Browser, "files.open", Json{{"path", "notes.txt"}}, kNotAllowed},
      {Documents, "document.excel_range", path, std::nullopt},
      {Files, "document.inspect", path, kNotAllowed},
      {Browser, "browser.navigate", Json{{"url", "https://x.example"}}, std::nullopt},
      {BrowserMcp, "browser.navigate", Json::object(), kNotAllowed},
      {BrowserMcp, "browser.mcp", Json{{"op", "click"}}, std::nullopt},
      {Browser, "browser.mcp", Json::object(), kNotAllowed},
      {Terminal, "terminal.run", Json{{"command", "npm test"}}, std::nullopt},
      {Files, "terminal.run", Json{{"command", "npm test"}}, kTerminal},
      {Files, "mcp.local.list", Json::object(), kTerminal},
      {Terminal, "mcp.local.call", Json::object(), std::nullopt},
      {Terminal, "terminal.foo", Json::object(), kTerminal},
      {Terminal, "mcp.local.x", Json::object(), kTerminal},
      {Terminal, "terminal.read", Json{{"id", background_id}}, std::nullopt},
      {0, "ui.invoke", Json{{"pid", 1234}}, std::nullopt},
      {0, "ui.snapshot", Json{{"pid", 4294967295u}}, std::nullopt},
      {Files, "ui.invoke", Json{{"pid", 1234.0}}, kNotAllowed},
      {Files, "ui.invoke", Json{{"pid", -1}}, kNotAllowed},
      {Files, "ui.invoke", Json{{"pid", "1234"}}, kNotAllowed},
      {Files, "ui.invoke", Json{{"pid", 4321}}, kNotAllowed},
      {Files, "ui.set_text", Json{{"pid", 4294967296}}, kNotAllowed},
      {Files, "ui.select", Json::object(), kNotAllowed},
      {Files, "ui.other", Json{{"pid", 1234}}, kNotAllowed},
  };
  for (const Case& c : cases) EXPECT_EQ(check(mission(c.caps), c.action, c.args), c.answer) << c.action << " " << c.args.dump();
}

// Every name of the capability table: refused without its flag (all the other flags granted), and
// past the capability test with it alone. A misspelt name in the table shows up here.
TEST_F(OperationCheck, EveryNameNeedsItsOwnCapability) {
  const unsigned all = Files | Documents | Browser | BrowserMcp | Terminal;
  const std::vector<std::pair<unsigned, std::vector<std::string>>> rows = {
      {Files, {"files.list", "files.read", "files.write", "files.mkdir", "files.copy", "files.move", "files.delete"}},
      {Documents,
       {"document.inspect", "document.word", "document.excel", "document.excel_range", "document.excel_patch",
        "document.excel_macro", "document.excel_tcd", "document.excel_graphique", "document.excel_recalculer",
        "document.excel_analyze", "document.powerpoint", "document.access_schema", "document.access_requete"}},
      {Browser, {"browser.navigate", "browser.snapshot", "browser.click", "browser.type"}},
      {BrowserMcp, {"browser.mcp"}},
      {Terminal,
       {"terminal.run", "terminal.start", "terminal.read", "terminal.stop", "mcp.local.list", "mcp.local.start",
        "mcp.local.call", "mcp.local.stop"}},
  };
  for (const auto& [cap, names] : rows) {
    const std::string refusal = cap == Terminal ? kTerminal : kNotAllowed;
    for (const std::string& name : names) {
      EXPECT_EQ(check(mission(all & ~cap), name, Json::object()), refusal) << name;
      // With the flag the answer may still be an argument refusal, never the capability one.
      EXPECT_NE(check(mission(cap), name, Json::object()), refusal) << name;
    }
  }
  for (const char* name : {"ui.invoke", "ui.select", "ui.snapshot", "ui.set_text"}) {
    EXPECT_EQ(check(mission(all), name, Json{{"pid", 4321}}), kNotAllowed) << name;
    EXPECT_EQ(check(mission(0), name, Json{{"pid", 1234}}), std::nullopt) << name;
  }
}

TEST_F(OperationCheck, DeployNeedsTheFlagThenAValidTarget) {
  Mission m = mission(Files);
  EXPECT_EQ(check(m, "deploy.run", Json::object()), "Capacité déploiement non accordée");
  m.deploy_target = DeployTarget{"deploy.example.com", 22, "web", "key", "/srv/app", ""};
  EXPECT_EQ(check(m, "deploy.run", Json::object()), "Capacité déploiement non accordée");
  m.deploy = true;
  EXPECT_EQ(check(m, "deploy.run", Json::object()), std::nullopt);
  m.deploy_target->host = "192.168.1.4";
  EXPECT_EQ(check(m, "deploy.run", Json::object()), "Hôte local ou privé refusé");
  m.deploy_target.reset();
  EXPECT_EQ(check(m, "deploy.run", Json::object()), "Cible de déploiement absente");
}

TEST_F(OperationCheck, ArgumentRulesInOrder) {
  const unsigned all = Files | Documents | Browser | BrowserMcp | Terminal;
  const std::string root_delete = "Le dossier autorisé lui-même ne se supprime pas";
  const std::string root_move = "Le dossier autorisé lui-même ne se déplace pas";
  const std::string distinct = "Une copie distincte est requise";
  struct Case {
    std::string action;
    Json args;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      // Terminal commands: the arguments, then the work folder as a relative path.
      {"terminal.run", Json::object(), "command requise"},
      {"terminal.start", Json{{"command", "npm run dev"}, {"timeoutSec", 0}}, "timeoutSec entre 1 et 900"},
      {"terminal.run", Json{{"command", "ls"}, {"cwd", "src"}}, std::nullopt},
      {"terminal.run", Json{{"command", "ls"}, {"cwd", 7}}, std::nullopt},
      {"terminal.run", Json{{"command", "ls"}, {"cwd", "C:/work"}}, kRelativeRequired},
      {"terminal.run", Json{{"command", "ls"}, {"cwd", ""}}, kRelativeRequired},
      {"terminal.start", Json{{"command", "ls"}, {"cwd", "../x"}}, kForbidden},
      {"terminal.read", Json{{"id", "nope"}}, "id de commande d'arrière-plan requis"},
      {"terminal.stop", Json::object(), "id de commande d'arrière-plan requis"},
      {"mcp.local.start", Json{{"lanceur", "npx"}, {"paquet", "x"}, {"version", "latest"}},
       "Version épinglée requise (ex. 1.2.3) : jamais « latest »"},
      {"mcp.local.start", Json{{"lanceur", "npx"}, {"paquet", "x"}, {"version", "1.0.0"}}, std::nullopt},
      // Path rule.
      {"files.list", Json::object(), std::nullopt},
      {"files.list", Json{{"path", 3}}, std::nullopt},
      {"files.read", Json{{"path", "../x"}}, kForbidden},
      {"document.inspect", Json{{"path", "C:/x.docx"}}, kRelativeRequired},
      {"files.open", Json{{"path", "notes.txt."}}, kNotAllowed},  // extension "" is no document
      {"files.open", Json{{"path", "../notes.txt"}}, kForbidden},
      // Protected-file rule, then the path rule.
      {"files.write", Json{{"path", "a/Desktop.INI"}}, kProtected},
      {"files.mkdir", Json{{"path", "a"}, {"to", "Thumbs.db"}}, kProtected},
      {"document.word", Json{{"path", "con.docx"}}, "Nom réservé"},
      // Delete: protected file, then the root itself, then the path.
      {"files.delete", Json{{"path", "."}}, root_delete},
      {"files.delete", Json{{"path", "./"}}, root_delete},
      {"files.delete", Json{{"path", "/"}}, root_delete},
      {"files.delete", Json{{"path", "..//."}}, root_delete},
      {"files.delete", Json::object(), root_delete},
      {"files.delete", Json{{"path", "a/Desktop.INI"}}, kProtected},
      {"files.delete", Json{{"path", "old/notes.txt"}}, std::nullopt},
      {"files.delete", Json{{"path", "../old"}}, kForbidden},
      // Copy and move.
      {"files.copy", Json{{"from", "."}, {"to", "b"}}, root_move},
      {"files.copy", Json{{"from", "a"}}, "from et to requis"},
      {"files.copy", Json{{"to", "b"}}, "from et to requis"},
      {"files.copy", Json{{"from", "a"}, {"to", "./"}}, root_move},
      {"files.copy", Json{{"from", "../a"}, {"to", "b"}}, kForbidden},
      {"files.copy", Json{{"from", "a"}, {"to", "b"}}, std::nullopt},
      {"files.copy", Json{{"from", "x/thumbs.db"}, {"to", "y"}}, std::nullopt},
      {"files.copy", Json{{"from", "x"}, {"to", "y/thumbs.db"}}, kProtected},
      {"files.move", Json{{"from", "x/thumbs.db"}, {"to", "y"}}, kProtected},
      {"files.move", Json{{"path", "desktop.ini"}, {"from", "a"}, {"to", "b"}}, kProtected},
      {"files.move", Json{{"from", "a"}, {"to", "b"}}, std::nullopt},
      // Workbook copies.
      {"document.excel_tcd", Json{{"path", "a.XLSX"}, {"output", "b.xlsx"}}, std::nullopt},
      {"document.excel_tcd", Json{{"path", "a.xlsm"}, {"output", "b.xlsx"}}, "Fichier XLSX requis"},
      {"document.excel_graphique", Json{{"output", "b.xlsx"}}, "Source et copie requises"},
      {"document.excel_graphique", Json{{"path", "a.xlsx"}}, "Source et copie requises"},
      {"document.excel_recalculer", Json{{"path", "a.xlsx"}, {"output", "b.csv"}}, "Fichier XLSX requis"},
      {"document.excel_patch", Json{{"path", "../a.xlsx"}, {"output", "b.xlsx"}}, kForbidden},
      {"document.excel_tcd", Json{{"path", "a.xlsx"}, {"output", "a.xlsx"}}, distinct},
      {"document.excel_tcd", Json{{"path", "A.xlsx"}, {"output", "a.xlsx"}}, std::nullopt},
      {"document.excel_tcd", Json{{"path", "a.xlsx"}, {"output", "./a.xlsx"}}, distinct},
      {"document.excel_tcd", Json{{"path", "d//a.xlsx"}, {"output", "d/./a.xlsx"}}, distinct},
      {"document.excel_tcd", Json{{"path", "a.xlsx"}, {"output", "desktop.ini"}}, kProtected},
      // Macro: protected file, then the macro rules.
      {"document.excel_macro", Json{{"path", "thumbs.db"}, {"output", "b.xlsm"}}, kProtected},
      {"document.excel_macro", Json{{"path", "a.xlsm"}}, "Copie de sortie .xlsm requise"},
      {"document.excel_macro", Json{{"path", "a.xlsm"}, {"output", "b.xlsm"}, {"macro", "Main"}}, std::nullopt},
      // Access.
      {"document.access_requete", Json{{"path", "base.MDB"}}, std::nullopt},
      {"document.access_schema", Json{{"path", "base.accdb.bak"}}, "Fichier .accdb ou .mdb requis"},
      {"document.access_requete", Json::object(), "Base Access requise"},
      {"document.access_requete", Json{{"path", "../base.accdb"}}, kForbidden},
      // No rule.
      {"browser.click", Json{{"name", "x"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(mission(all), c.action, c.args), c.answer) << c.action << " " << c.args.dump();
  }
}

TEST_F(OperationCheck, WholePcMissionGetsTheSameChecks) {
  const Mission m = mission(Terminal | Files | Poste);
  EXPECT_EQ(check(m, "terminal.run", Json{{"command", "dir"}, {"cwd", "C:/work"}}), kRelativeRequired);
  EXPECT_EQ(check(m, "terminal.run", Json{{"command", "dir"}, {"cwd", "D:\\data"}}), kRelativeRequired);
  EXPECT_EQ(check(m, "files.read", Json{{"path", "/etc/passwd"}}), kRelativeRequired);
}

TEST_F(OperationCheck, JunctionOnTheWayIsRefused) {
  fs.add_link(kRoot + "\\lien");
  EXPECT_EQ(check(mission(Files), "files.read", Json{{"path", "lien/secret.txt"}}), "Jonction ou lien refusé");
  EXPECT_EQ(check(mission(Files), "files.copy", Json{{"from", "a"}, {"to", "lien"}}), "Jonction ou lien refusé");
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

TEST(OperationCheckWiring, MissingVerdictKeepsTheGateShut) {
  FakeEnvironment env;
  FakeWindowsFs fs;
  fs.add_dir(kRoot);
  Mission m;
  m.id = kMissionId;
  m.root = kRoot;
  m.files = true;
  m.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const Operation op{kMissionId, "files.read", Json{{"path", "a.txt"}}};
  CheckContext ctx{PathContext{env, fs, "x"}, nullptr, nullptr};
  EXPECT_EQ(check_operation(ctx, m, op), kExpired);
  ctx.available_now = [](const Availability&) { return true; };
  EXPECT_EQ(check_operation(ctx, m, op), std::nullopt);  // the steady clock stands in
  m.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(check_operation(ctx, m, op), kExpired);
}

}  // namespace
}  // namespace talvo
