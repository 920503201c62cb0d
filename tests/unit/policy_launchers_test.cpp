#include <gtest/gtest.h>

#include "operations/policy/launchers.hpp"
#include "support/policy_fakes.hpp"

namespace talvo {
namespace {

using testing::FakeEnvironment;
using testing::FakeWindowsFs;

const std::string kRoot = "C:\\Users\\ana\\Projets\\site";
const std::string kBadName = "Nom de macro invalide : « Macro » ou « Module.Macro »";
const std::string kBadModule = "module : code .bas non vide, 200 000 octets au plus";
const std::string kBadArgument = "Arguments acceptés : texte (≤ 2000), nombre ou booléen";
const std::string kSameCopy = "Une copie distincte est requise : la source n'est jamais modifiée";

class MacroRequest : public ::testing::Test {
 protected:
  MacroRequest() { fs.add_dir(kRoot); }
  std::optional<std::string> check(Json args) const {
    return check_macro_request(PathContext{env, fs, "fr.talvo.desktop.test"}, kRoot, args);
  }
  // A request that passes every rule; each case changes one member.
  static Json valid() {
    return Json{{"path", "budget.xlsm"}, {"output", "budget-copie.xlsm"}, {"macro", "Module1.Run_2"}};
  }
  static Json with(const char* key, Json value) {
    Json args = valid();
    args[key] = std::move(value);
    return args;
  }
  static Json without(const char* key) {
    Json args = valid();
    args.erase(key);
    return args;
  }
  FakeEnvironment env;
  FakeWindowsFs fs;
};

TEST_F(MacroRequest, RulesInOrder) {
  struct Case {
    Json args;
    std::optional<std::string> answer;
  };
  Json ten = Json::array(), eleven = Json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(i);
  eleven = ten;
  eleven.push_back(true);
  const std::vector<Case> cases = {
      {valid(), std::nullopt},
      {without("path"), "Classeur source requis"},
      {with("path", 3), "Classeur source requis"},
      {without("output"), "Copie de sortie .xlsm requise"},
      {Json{{"output", "x.xlsm"}}, "Classeur source requis"},
      {with("path", "budget.csv"), "Classeur source .xlsx, .xlsm, .xlsb ou .xls requis"},
      {with("output", "copie.xlsx"), "La sortie doit être un nouveau classeur .xlsm"},
      {Json{{"path", "Budget.XLS"}, {"output", "budget.xlsm"}, {"macro", "Main"}, {"module", "Sub Main()\nEnd Sub"}},
       std::nullopt},
      {Json{{"path", "budget.xlsm"}, {"output", "Budget.XLSM"}, {"macro", "Main"}}, kSameCopy},
      // The same file under two spellings: the copy would overwrite the source.
      {Json{{"path", "budget.xlsm"}, {"output", "./budget.xlsm"}, {"macro", "Main"}}, kSameCopy},
      {Json{{"path", "a//budget.xlsm"}, {"output", "a/budget.xlsm"}, {"macro", "Main"}}, kSameCopy},
      {with("path", "../budget.xlsm"), "Chemin interdit"},
      {with("output", "con.xlsm"), "Nom réservé"},
      {without("macro"), "Nom de la macro requis"},
      {with("macro", Json()), "Nom de la macro requis"},
      {with("macro", "Main"), std::nullopt},
      {with("macro", "a.b.c"), kBadName},
      {with("macro", "1Macro"), kBadName},
      {with("macro", "Module."), kBadName},
      {with("macro", ".Macro"), kBadName},
      {with("macro", "Macro-1"), kBadName},
      {with("macro", "Macrö"), kBadName},
      {with("macro", std::string(64, 'a')), std::nullopt},
      {with("macro", std::string(65, 'a')), kBadName},
      {with("module", " \n\t "), kBadModule},
      {with("module", Json()), kBadModule},
      {with("module", 1), kBadModule},
      {with("module", std::string(200000, 'x')), std::nullopt},
      {with("module", std::string(200001, 'x')), kBadModule},
      {Json{{"path", "a.xlsx"}, {"output", "b.xlsm"}, {"macro", "Main"}},
       "Un .xlsx ne contient aucune macro : fournir le module .bas à importer dans la copie"},
      {Json{{"path", "a.xlsx"}, {"output", "b.xlsm"}, {"macro", "Main"}, {"module", "Sub Main()"}}, std::nullopt},
      {with("arguments", ten), std::nullopt},
      {with("arguments", eleven), "arguments : 10 valeurs au plus"},
      {with("arguments", Json::object()), "arguments : liste attendue"},
      {with("arguments", Json()), "arguments : liste attendue"},
      {with("arguments", Json::array({Json()})), kBadArgument},
      {with("arguments", Json::array({Json::array()})), kBadArgument},
      {with("arguments", Json::array({Json::object()})), kBadArgument},
      {with("arguments", Json::array({1.5, -3, false, std::string(2000, 'x')})), std::nullopt},
      {with("arguments", Json::array({[] {
                                        std::string s;
                                        for (int i = 0; i < 2000; ++i) s += "é";
                                        return s;
                                      }()})),
       std::nullopt},
      {with("arguments", Json::array({std::string(2001, 'x')})), kBadArgument},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.args), c.answer) << c.args.dump().substr(0, 200);
}

TEST(McpLauncher, PinnedPackagesOnly) {
  const std::string version = "Version épinglée requise (ex. 1.2.3) : jamais « latest »";
  const std::string npm = "Nom de paquet npm invalide";
  const std::string pypi = "Nom de paquet PyPI invalide";
  struct Case {
    Json args;
    std::expected<std::string, std::string> answer;
  };
  auto req = [](Json lanceur, Json paquet, Json v) {
    Json a = Json::object();
    if (!lanceur.is_null()) a["lanceur"] = lanceur;
    if (!paquet.is_null()) a["paquet"] = paquet;
    if (!v.is_null()) a["version"] = v;
    return a;
  };
  const std::vector<Case> cases = {
      {req("npx", "@tools/server-files", "1.2.3"), std::string("npx -y @tools/server-files@1.2.3")},
      {req("uvx", "mcp-server_git.2", "1.2.3-beta+5"), std::string("uvx mcp-server_git.2==1.2.3-beta+5")},
      {req("npx", "express", "latest"), std::unexpected(version)},
      {req("NPX", "express", "x1.2"), std::unexpected(version)},  // the version is tested first
      {req("npx", "express", ""), std::unexpected(version)},
      {req("npx", "express", 1), std::unexpected(version)},
      {req("npx", "express", nullptr), std::unexpected(version)},
      {req("npx", "express", "1" + std::string(40, '0')), std::string("npx -y express@1" + std::string(40, '0'))},
      {req("npx", "express", "1" + std::string(41, '0')), std::unexpected(version)},
      {req("npx", "express", "1.2 "), std::unexpected(version)},
      {req("NPX", "express", "1.0.0"), std::unexpected("Lanceur : npx ou uvx")},
      {req(nullptr, "express", "1.0.0"), std::unexpected("Lanceur : npx ou uvx")},
      {req("node", "express", "1.0.0"), std::unexpected("Lanceur : npx ou uvx")},
      {req("npx", "@tools", "1.0.0"), std::unexpected(npm)},
      {req("npx", "@/x", "1.0.0"), std::unexpected(npm)},
      {req("npx", "@tools/", "1.0.0"), std::unexpected(npm)},
      {req("npx", "Express", "1.0.0"), std::unexpected(npm)},
      {req("npx", "", "1.0.0"), std::unexpected(npm)},
      {req("npx", nullptr, "1.0.0"), std::unexpected(npm)},
      {req("npx", "-y", "1.0.0"), std::unexpected(npm)},
      {req("npx", "a b", "1.0.0"), std::unexpected(npm)},
      {req("npx", std::string(101, 'a'), "1.0.0"), std::string("npx -y " + std::string(101, 'a') + "@1.0.0")},
      {req("npx", std::string(102, 'a'), "1.0.0"), std::unexpected(npm)},
      {req("uvx", "-pkg", "1.0.0"), std::unexpected(pypi)},
      {req("uvx", "Pkg", "1.0.0"), std::string("uvx Pkg==1.0.0")},
      {req("uvx", std::string(102, 'p'), "1.0.0"), std::unexpected(pypi)},
      {req("uvx", "pkg;rm", "1.0.0"), std::unexpected(pypi)},
  };
  for (const Case& c : cases) EXPECT_EQ(check_mcp_launcher(c.args), c.answer) << c.args.dump();
}

TEST(SshTarget, RulesInOrder) {
  const DeployTarget good{"deploy.example.com", 22, "web", "C:\\Users\\ana\\.ssh\\id_ed25519", "/srv/app", ""};
  struct Case {
    DeployTarget target;
    std::optional<std::string> answer;
  };
  auto change = [&](auto field, auto value) {
    DeployTarget t = good;
    t.*field = value;
    return t;
  };
  const std::string local = "Hôte local ou privé refusé";
  const std::vector<Case> cases = {
      {good, std::nullopt},
      {change(&DeployTarget::host, std::string("")), "Hôte de déploiement invalide"},
      {change(&DeployTarget::host, std::string("my_host")), "Hôte de déploiement invalide"},
      {change(&DeployTarget::host, std::string(254, 'a')), "Hôte de déploiement invalide"},
      {change(&DeployTarget::host, std::string(253, 'a')), std::nullopt},
      {change(&DeployTarget::host, std::string("LocalHost")), local},
      {change(&DeployTarget::host, std::string("127.0.0.1")), local},
      {change(&DeployTarget::host, std::string("10.1.2.3")), local},
      {change(&DeployTarget::host, std::string("192.168.0.10")), local},
      {change(&DeployTarget::host, std::string("169.254.1.1")), local},
      {change(&DeployTarget::port, std::uint16_t{0}), "Port SSH invalide"},
      {change(&DeployTarget::user, std::string("")), "Utilisateur SSH invalide"},
      {change(&DeployTarget::user, std::string("root user")), "Utilisateur SSH invalide"},
      {change(&DeployTarget::user, std::string(65, 'u')), "Utilisateur SSH invalide"},
      {change(&DeployTarget::keyPath, std::string("")), "Chemin de clé invalide"},
      {change(&DeployTarget::keyPath, std::string(1025, 'k')), "Chemin de clé invalide"},
      {change(&DeployTarget::keyPath, std::string("a\0b", 3)), "Chemin de clé invalide"},
      {change(&DeployTarget::remoteDir, std::string("srv/app")), "Dossier distant invalide"},
      {change(&DeployTarget::remoteDir, std::string("/srv/../etc")), "Dossier distant invalide"},
      {change(&DeployTarget::remoteDir, std::string("/srv/my app")), "Dossier distant invalide"},
      {change(&DeployTarget::remoteDir, std::string("/srv;rm")), "Dossier distant invalide"},
      {change(&DeployTarget::remoteDir, "/" + std::string(512, 'd')), "Dossier distant invalide"},
      {change(&DeployTarget::domain, std::string("my_site")), "Domaine invalide"},
      {change(&DeployTarget::domain, std::string("site.example.com")), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(check_ssh_settings(c.target), c.answer) << c.target.host << " " << c.target.remoteDir;
}

TEST(SshTarget, JsonFormHasItsMembersInNameOrder) {
  const DeployTarget target{"h.example", 2222, "web", "k", "/srv", ""};
  EXPECT_EQ(to_json_text(ssh_settings_to_json(target)),
            R"({"domain":"","host":"h.example","keyPath":"k","port":2222,"remoteDir":"/srv","user":"web"})");
}

}  // namespace
}  // namespace talvo
