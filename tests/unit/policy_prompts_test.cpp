#include <gtest/gtest.h>

#include <array>

#include "operations/policy/prompts.hpp"
#include "support/policy_fakes.hpp"

namespace talvo {
namespace {

using testing::CheckHarness;
using testing::FakeEnvironment;
using testing::FakeWindowsFs;
using testing::windows_environment;

const std::string kRoot = "C:\\Users\\ana\\Projets\\site";
const std::string kProfile = "C:\\Users\\ana";
const std::string kMissionId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kTail =
    "\n\nLa commande a vos droits sur ce PC. Elle n'est pas couverte par « Tout annuler ».\n\nExécuter ?";
const std::string kDanger =
    "\n\n⚠ Cette commande peut effacer des données, modifier le système ou réécrire un historique Git.";
const std::string kWholePc =
    "\n\nPérimètre : TOUT le PC (disques locaux, votre profil). Zones système, profils des autres comptes et dossiers "
    "d'identifiants exclus.";
const std::string kCut = "\n[… commande tronquée à l'affichage]";

std::string risk_line(const std::string& category) {
  return "\n\n⚠ Cette commande désigne " + category + " : elle reste confirmée même en mode « sans confirmation ».";
}

class Prompts : public ::testing::Test {
 protected:
  Prompts() {
    fs.add_dir(kRoot);
    fs.add_dir(kProfile);
  }
  Mission folder_mission() const {
    Mission m;
    m.id = kMissionId;
    m.root = kRoot;
    m.deadline = harness.now + std::chrono::minutes(5);
    m.files = m.documents = m.terminal = true;
    return m;
  }
  Mission whole_pc_mission() const {
    Mission m = folder_mission();
    m.root = kProfile;
    m.poste = true;
    return m;
  }
  std::optional<std::string> ask(const Mission& m, const std::string& action, Json args) const {
    return confirmation_text(PathContext{env, fs, "fr.talvo.desktop.test"}, m, Operation{kMissionId, action, std::move(args)});
  }

  FakeEnvironment env = windows_environment();
  FakeWindowsFs fs;
  CheckHarness harness{env, fs};
};

TEST_F(Prompts, TerminalAutoAsksOnlyForDestructiveOrRiskyCommands) {
  Mission m = folder_mission();
  m.terminal_auto = true;
  EXPECT_EQ(ask(m, "terminal.run", Json{{"command", "npm test"}}), std::nullopt);
  EXPECT_EQ(ask(m, "terminal.run", Json{{"command", "git push --force"}}),
            "L'agent veut exécuter sur ce PC (powershell), dans « site » :\n\ngit push --force" + kDanger + kTail);
  EXPECT_EQ(ask(m, "terminal.start", Json{{"command", "schtasks /query"}}),
            "L'agent veut lancer en arrière-plan sur ce PC (powershell), dans « site » :\n\nschtasks /query" + kTail +
                risk_line("une élévation ou une installation persistante"));
  m.terminal_auto = false;
  EXPECT_EQ(ask(m, "terminal.run", Json{{"command", "npm test"}}),
            "L'agent veut exécuter sur ce PC (powershell), dans « site » :\n\nnpm test" + kTail);
}

TEST_F(Prompts, CommandIsShownTrimmedAndCutAt1500Characters) {
  std::string e1500, e1501;
  for (int i = 0; i < 1500; ++i) e1500 += "é";
  e1501 = e1500 + "é";
  const std::string head = "L'agent veut exécuter sur ce PC (powershell), dans « site » :\n\n";
  EXPECT_EQ(ask(folder_mission(), "terminal.run", Json{{"command", "  " + e1500 + " \n"}}), head + e1500 + kTail);
  EXPECT_EQ(ask(folder_mission(), "terminal.run", Json{{"command", e1501}}), head + e1500 + kCut + kTail);
  // Truncation mark, then the destructive mark, then the whole-PC paragraph, then the risk line.
  const std::string long_risky = "rd /s C:\\Windows\\Temp " + std::string(1500, 'x');
  EXPECT_EQ(ask(whole_pc_mission(), "terminal.run", Json{{"command", long_risky}}),
            "L'agent veut exécuter sur ce PC (powershell), dans « C:\\Users\\ana » :\n\n" + long_risky.substr(0, 1500) +
                kCut + kDanger + kTail + kWholePc + risk_line("une zone système de Windows"));
}

TEST_F(Prompts, WorkFolderAndShellAsShown) {
  struct Case {
    bool whole_pc;
    Json args;
    std::string where, shell;
  };
  const std::vector<Case> cases = {
      {false, Json{{"cwd", "."}}, "site", "powershell"},
      {false, Json::object(), "site", "powershell"},
      {false, Json{{"cwd", "./src/app"}}, "site/src/app", "powershell"},
      {false, Json{{"cwd", "././src"}}, "site/src", "powershell"},
      {false, Json{{"cwd", "src/"}}, "site/src/", "powershell"},
      {true, Json{{"cwd", "."}}, "C:\\Users\\ana", "powershell"},
      {true, Json{{"cwd", "  "}}, "C:\\Users\\ana", "powershell"},
      {true, Json::object(), "C:\\Users\\ana", "powershell"},
      {true, Json{{"cwd", "src"}}, "src", "powershell"},
      {false, Json{{"shell", "pwsh"}}, "site", "powershell"},
      {false, Json{{"shell", "sh"}}, "site", "bash"},
      {false, Json{{"shell", " CMD "}}, "site", "cmd"},
      {false, Json{{"shell", 1}}, "site", "powershell"},
  };
  for (const Case& c : cases) {
    Json args = c.args;
    args["command"] = "dir";
    const std::string expected = "L'agent veut exécuter sur ce PC (" + c.shell + "), dans « " + c.where +
                                 " » :\n\ndir" + kTail + (c.whole_pc ? kWholePc : "");
    EXPECT_EQ(ask(c.whole_pc ? whole_pc_mission() : folder_mission(), "terminal.run", args), expected) << args.dump();
  }
}

TEST_F(Prompts, FileDeployAndMcpTexts) {
  EXPECT_EQ(ask(folder_mission(), "files.delete", Json{{"path", "old/notes.txt"}}),
            "L'agent veut supprimer « old/notes.txt ».\n\nUne copie est gardée : vous pourrez tout annuler à la fin de "
            "la mission.");
  EXPECT_EQ(ask(folder_mission(), "files.open", Json{{"path", "./Rapport.docx"}}),
            "L'agent veut ouvrir « ./Rapport.docx » dans son application (Word, Excel…) pour y travailler.\n\nLa "
            "fenêtre ouverte sera autorisée pour cette mission seulement.");

  Mission m = folder_mission();
  EXPECT_EQ(ask(m, "deploy.run", Json::object()), std::nullopt);
  m.deploy_target = DeployTarget{"deploy.example.com", 2222, "web", "key", "/srv/app", ""};
  EXPECT_EQ(ask(m, "deploy.run", Json::object()),
            "L'agent veut déployer sur web@deploy.example.com:2222 dans « /srv/app ».\n\nCommandes : scp, ssh, tar, "
            "docker compose. Aucune commande libre. La clé SSH reste sur ce PC et n'est jamais envoyée au cloud.\n\n"
            "Autoriser ce déploiement ?");

  EXPECT_EQ(ask(m, "mcp.local.start", Json{{"lanceur", "npx"}, {"paquet", "@tools/server-files"}, {"version", "1.2.3"}}),
            "L'agent veut lancer un serveur MCP local sur ce PC :\n\nnpx -y @tools/server-files@1.2.3\n\nCe paquet est "
            "téléchargé puis exécuté avec vos droits, jusqu'à la fin de la mission. Ne l'autorisez que si vous lui "
            "faites confiance.\n\nL'autoriser ?");
  EXPECT_EQ(ask(m, "mcp.local.start", Json{{"lanceur", "uvx"}, {"paquet", "mcp-git"}, {"version", "0.6"}}).value_or(""),
            "L'agent veut lancer un serveur MCP local sur ce PC :\n\nuvx mcp-git==0.6\n\nCe paquet est téléchargé puis "
            "exécuté avec vos droits, jusqu'à la fin de la mission. Ne l'autorisez que si vous lui faites "
            "confiance.\n\nL'autoriser ?");
  EXPECT_EQ(ask(m, "mcp.local.start", Json{{"lanceur", "npx"}, {"paquet", "x"}, {"version", "latest"}}), std::nullopt);
  EXPECT_EQ(ask(m, "files.read", Json{{"path", "a"}}), std::nullopt);
  EXPECT_EQ(ask(m, "files.write", Json{{"path", "a"}}), std::nullopt);
}

std::string macro_text(const std::string& arguments, const std::string& module) {
  return "L'agent veut EXÉCUTER la macro VBA « Module1.Run » (arguments : " + arguments +
         ").\n\nSource : budget.xlsx (jamais ouverte ni modifiée)\nCopie créée : budget-copie.xlsm\n\n" + module +
         "\n\nLa macro tourne dans Excel avec vos droits Windows, événements désactivés, 3 minutes au plus. En cas "
         "d'erreur ou de délai dépassé, la copie est retirée.\n\nL'exécuter ?";
}

TEST_F(Prompts, MacroShowsArgumentsAndAnExcerptOfTheModule) {
  auto lines = [](int from, int to, const char* eol) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "Line " + std::to_string(i) + eol;
    return s;
  };
  auto joined = [](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += (i > from ? "\n" : "") + ("Line " + std::to_string(i));
    return s;
  };
  const std::string head = "Module importé dans la COPIE seulement :\n\n";
  auto count_line = [](std::size_t n) {
    return "\n… (" + std::to_string(n) + " lignes au total ; le code complet est dans le chat Talvo)";
  };
  const std::string long_line(2501, 'x');
  struct Case {
    Json extra;
    std::string arguments, module;
  };
  const std::vector<Case> cases = {
      {Json{{"module", lines(1, 10, "\n")}, {"arguments", {1, 2}}}, "[1,2]", head + joined(1, 10)},
      {Json{{"module", lines(1, 41, "\n")}}, "aucun", head + joined(1, 40) + count_line(41)},
      {Json{{"module", lines(1, 40, "\r\n")}}, "aucun", head + joined(1, 40)},
      {Json{{"module", lines(1, 40, "\n") + "\n"}}, "aucun", head + joined(1, 40) + count_line(41)},
      {Json{{"module", "a\rb\r\nc"}}, "aucun", head + "a\rb\nc"},
      {Json{{"module", long_line}}, "aucun", head + long_line.substr(0, 2500) + count_line(1)},
      {Json{{"module", std::string(2500, 'y')}}, "aucun", head + std::string(2500, 'y')},
      {Json{{"module", ""}}, "aucun", head},
      {Json{{"arguments", {"x", true}}}, "[\"x\",true]", "Aucun module importé : macro déjà présente dans le classeur."},
      {Json{{"arguments", nullptr}, {"module", 5}}, "null", "Aucun module importé : macro déjà présente dans le classeur."},
  };
  for (const Case& c : cases) {
    Json args{{"path", "budget.xlsx"}, {"output", "budget-copie.xlsm"}, {"macro", "Module1.Run"}};
    args.update(c.extra);
    EXPECT_EQ(ask(folder_mission(), "document.excel_macro", args), macro_text(c.arguments, c.module))
        << c.extra.dump().substr(0, 100);
  }
}

TEST_F(Prompts, RiskyClicks) {
  const std::string tail = ".\n\nCette action peut envoyer, partager, payer ou supprimer quelque chose. L'autoriser ?";
  struct Case {
    std::string action;
    Json args;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"browser.click", Json{{"name", "Envoyer"}}, "L'agent veut cliquer sur « envoyer »" + tail},
      {"browser.click", Json{{"name", "Enregistrer"}}, std::nullopt},
      {"browser.click", Json{{"name", "Valider la commande"}}, "L'agent veut cliquer sur « valider la commande »" + tail},
      {"ui.invoke", Json{{"name", " Bouton "}, {"element", "SUPPRIMER"}, {"pid", 1}},
       "L'agent veut cliquer sur « bouton  supprimer »" + tail},
      {"ui.invoke", Json{{"name", "OK"}, {"element", "Téléverser"}}, "L'agent veut cliquer sur « ok téléverser »" + tail},
      {"ui.select", Json{{"name", "Envoyer"}}, std::nullopt},
      {"browser.mcp", Json{{"op", "click"}, {"name", "Publish"}},
       "L'agent veut cliquer sur « publish » dans Chrome" + tail},
      {"browser.mcp", Json{{"op", "type"}, {"name", "Publish"}}, std::nullopt},
      {"browser.mcp", Json{{"op", "Click"}, {"name", "Publish"}}, std::nullopt},
      {"browser.type", Json{{"name", "Envoyer"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(folder_mission(), c.action, c.args), c.text) << c.action << c.args.dump();
}

TEST_F(Prompts, RiskyClicksInEveryWordingTheQuestionPromisesOnEveryRoad) {
  const std::string tail = ".\n\nCette action peut envoyer, partager, payer ou supprimer quelque chose. L'autoriser ?";
  // name, element, the label as shown
  const std::vector<std::array<std::string, 3>> labels = {
      {"Pay now", "", "pay now"},
      {"Place order", "button", "place order button"},
      {"Confirmer l'envoi", "", "confirmer l'envoi"},
      // "Téléverser" with its accents decomposed (e + U+0301), in the name or in the element.
      {"Te\xCC\x81le\xCC\x81verser", "", "téléverser"},
      {"OK", "TE\xCC\x81LE\xCC\x81VERSER LE FICHIER", "ok téléverser le fichier"},
  };
  for (const auto& [name, element, shown] : labels) {
    const Json args{{"name", name}, {"element", element}};
    EXPECT_EQ(ask(folder_mission(), "ui.invoke", args), "L'agent veut cliquer sur « " + shown + " »" + tail) << name;
    EXPECT_EQ(ask(folder_mission(), "browser.click", args), "L'agent veut cliquer sur « " + shown + " »" + tail) << name;
    Json mcp = args;
    mcp["op"] = "click";
    EXPECT_EQ(ask(folder_mission(), "browser.mcp", mcp), "L'agent veut cliquer sur « " + shown + " » dans Chrome" + tail)
        << name;
  }
}

TEST_F(Prompts, StandingApprovalIsOfferedForCheckedHarmlessCommandsOnly) {
  const CheckContext ctx = harness.context();
  const Mission m = folder_mission();
  auto approvable = [&](const std::string& action, Json args) {
    return is_mission_approvable_command(ctx, m, Operation{kMissionId, action, std::move(args)});
  };
  EXPECT_TRUE(approvable("terminal.run", Json{{"command", "npm test"}}));
  EXPECT_TRUE(approvable("terminal.start", Json{{"command", "schtasks /query"}}));
  EXPECT_FALSE(approvable("terminal.run", Json{{"command", "git reset --hard"}}));
  EXPECT_FALSE(approvable("terminal.read", Json{{"id", kMissionId}}));
  EXPECT_FALSE(approvable("terminal.run", Json{{"command", "npm test"}, {"cwd", "../x"}}));
  EXPECT_FALSE(is_mission_approvable_command(ctx, m, Operation{"autre", "terminal.run", Json{{"command", "ls"}}}));
}

}  // namespace
}  // namespace talvo
