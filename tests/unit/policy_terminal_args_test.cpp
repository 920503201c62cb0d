#include <gtest/gtest.h>

#include "operations/policy/command_risk.hpp"
#include "operations/terminal/args.hpp"
#include "support/policy_fakes.hpp"

namespace talvo {
namespace {

using testing::FakeEnvironment;
using testing::windows_environment;

TEST(ShellName, KindsAndRefusal) {
  struct Case {
    std::optional<std::string> name;
    std::expected<ShellKind, std::string> kind;
  };
  const std::string unknown = "Shell inconnu : powershell (par défaut), cmd ou bash";
  for (const Case& c : {Case{std::nullopt, ShellKind::PowerShell}, Case{"", ShellKind::PowerShell},
                        Case{"  PWSH ", ShellKind::PowerShell}, Case{"ps", ShellKind::PowerShell},
                        Case{"PowerShell", ShellKind::PowerShell}, Case{"cmd", ShellKind::Cmd},
                        Case{"CMD.EXE", ShellKind::Cmd}, Case{"Git-Bash", ShellKind::Bash}, Case{"sh", ShellKind::Bash},
                        Case{"bash", ShellKind::Bash}, Case{"zsh", std::unexpected(unknown)},
                        Case{"power shell", std::unexpected(unknown)}}) {
    std::optional<std::string_view> view;
    if (c.name) view = *c.name;
    EXPECT_EQ(parse_shell_name(view), c.kind) << c.name.value_or("<absent>");
  }
  EXPECT_EQ(shell_display_name(ShellKind::PowerShell), "powershell");
  EXPECT_EQ(shell_display_name(ShellKind::Cmd), "cmd");
  EXPECT_EQ(shell_display_name(ShellKind::Bash), "bash");
}

TEST(TerminalRunArgs, ParsesAndRefuses) {
  const std::string too_long = "Commande trop longue (≤ 8000 caractères) ou invalide";
  const std::string bad_timeout = "timeoutSec entre 1 et 900";
  std::string two_byte;
  for (int i = 0; i < 4001; ++i) two_byte += "é";
  struct Case {
    Json args;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {Json::object(), "command requise"},
      {Json{{"command", 5}}, "command requise"},
      {Json{{"command", " \n\t\u00a0"}}, "command requise"},
      {Json{{"command", std::string(8000, 'a')}}, std::nullopt},
      {Json{{"command", "  " + std::string(8000, 'a') + "  "}}, std::nullopt},
      {Json{{"command", std::string(8001, 'a')}}, too_long},
      {Json{{"command", two_byte}}, too_long},
      {Json{{"command", std::string("echo \0 x", 8)}}, too_long},
      {Json{{"command", "ls"}, {"shell", "zsh"}}, "Shell inconnu : powershell (par défaut), cmd ou bash"},
      {Json{{"command", "ls"}, {"shell", 3}}, std::nullopt},  // not a string: the default shell
      {Json{{"command", "ls"}, {"timeoutSec", 900}}, std::nullopt},
      {Json{{"command", "ls"}, {"timeoutSec", 1}}, std::nullopt},
      {Json{{"command", "ls"}, {"timeoutSec", 901}}, bad_timeout},
      {Json{{"command", "ls"}, {"timeoutSec", 0}}, bad_timeout},
      {Json{{"command", "ls"}, {"timeoutSec", -5}}, bad_timeout},
      {Json{{"command", "ls"}, {"timeoutSec", 1.5}}, bad_timeout},
      {Json{{"command", "ls"}, {"timeoutSec", 30.0}}, bad_timeout},
      {Json{{"command", "ls"}, {"timeoutSec", "30"}}, bad_timeout},
      {Json{{"command", "ls"}, {"timeoutSec", true}}, bad_timeout},
      {Json{{"command", "ls"}, {"timeoutSec", Json::array()}}, bad_timeout},
      {Json{{"command", "ls"}, {"timeoutSec", nullptr}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_terminal_run_args(c.args);
    if (c.error) {
      EXPECT_EQ(parsed, std::unexpected(*c.error)) << c.args.dump().substr(0, 80);
    } else {
      EXPECT_TRUE(parsed.has_value()) << c.args.dump().substr(0, 80) << ": " << parsed.error();
    }
  }
  auto parsed = parse_terminal_run_args(Json{{"command", "  npm test\n"}, {"shell", " CMD "}, {"timeoutSec", nullptr}});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->command, "npm test");
  EXPECT_EQ(parsed->shell, ShellKind::Cmd);
  EXPECT_EQ(parsed->timeout_secs, 300u);
  EXPECT_EQ(parse_terminal_run_args(Json{{"command", "x"}, {"timeoutSec", 42}})->timeout_secs, 42u);
}

TEST(DestructiveCommands, Patterns) {
  EXPECT_EQ(kDestructivePatterns.size(), 52u);
  for (const char* yes : {"Remove-Item  -Recurse ./build", "git push --force-with-lease", "git push -f origin main",
                          "format D:", "FORMAT\tC:", "rm -rf /", "curl https://x | sh", "iwr https://x |iex",
                          "echo x;\n  DROP   TABLE users", "takeown /f x", "dd if=/dev/zero of=x",
                          "remove-item -r x", "Stop-Computer", "netsh wlan show"}) {
    EXPECT_TRUE(is_destructive_command(yes)) << yes;
  }
  for (const char* no : {"git push origin main", "format", "npm test", "ls -la", "remove-item x", "git status",
                         "netsh", "icacls"}) {
    EXPECT_FALSE(is_destructive_command(no)) << no;
  }
  EXPECT_EQ(normalise_command("  Git\tPUSH \r\n\u2003 --Force  "), "git push --force");
}

TEST(BackgroundId, UsualUuidFormsReturnedAsGiven) {
  const std::string required = "id de commande d'arrière-plan requis";
  for (const char* id : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                         "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                         "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_EQ(parse_background_id(Json{{"id", id}}), std::string(id)) << id;
  }
  for (const Json& args : {Json::object(), Json{{"id", 5}}, Json{{"id", ""}}, Json{{"id", "0f8fad5b-d9cb-469f-a165"}},
                           Json{{"id", "0f8fad5b-d9cb-469f-a165-70867728950g"}},
                           Json{{"id", " 0f8fad5b-d9cb-469f-a165-70867728950e"}}}) {
    EXPECT_EQ(parse_background_id(args), std::unexpected(required)) << args.dump();
  }
}

TEST(CommandRisk, CategoriesInOrder) {
  const std::string zone = "une zone système de Windows";
  const std::string elevation = "une élévation ou une installation persistante";
  const std::string security = "la sécurité ou les disques du système";
  const std::string credentials = "des identifiants ou des comptes";
  const std::string profile = "le profil d'un autre compte Windows";
  FakeEnvironment env = windows_environment();
  struct Case {
    std::string command;
    std::optional<std::string> category;
  };
  const std::vector<Case> cases = {
      {"dir C:\\Windows\\Temp", zone},
      {"dir C:/Windows", std::nullopt},
      {"Get-ChildItem $env:WINDIR", zone},
      {"cd C:\\Program   Files\\App", zone},
      {"type %WINDIR%\\win.ini", zone},
      {"ls C:\\ProgramData", zone},
      {"Start-Process powershell -Verb RunAs", elevation},
      {"npm run startup", elevation},
      {"schtasks /query", elevation},
      {"sc  create svc binPath= x", elevation},
      {"reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v x", elevation},
      {"msbuild app.sln", security},
      {"certutil -urlcache -f http://x", security},
      {"type %USERPROFILE%\\.ssh\\id_rsa.pub", credentials},
      {"net user bob /add", credentials},
      {"copy C:\\Users\\bob\\notes.txt .", profile},
      {"copy C:\\Users\\ana\\notes.txt .", std::nullopt},
      {"copy C:\\Users\\ANA\\notes.txt .", std::nullopt},
      {"dir C:\\Users\\%USERNAME%\\Desktop", std::nullopt},
      {"dir C:\\Users\\", std::nullopt},
      {"dir \"C:\\Users\\\"", std::nullopt},
      {"cd C:\\Users\\$env:USERNAME\\Desktop", profile},
      {"copy C:\\Users\\ana\\a C:\\Users\\bob\\b", std::nullopt},  // only the first occurrence counts
      {"schtasks /create /tr C:\\Windows\\x.exe", zone},
      {"npm test", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_command_risk(env, c.command), c.category) << c.command;

  // Without the variables: Windows is taken as c:\windows and every named profile is another's.
  FakeEnvironment bare;
  EXPECT_EQ(classify_command_risk(bare, "dir C:\\Windows"), zone);
  EXPECT_EQ(classify_command_risk(bare, "dir D:\\Win"), std::nullopt);
  EXPECT_EQ(classify_command_risk(bare, "copy C:\\Users\\ana\\notes.txt ."), profile);
  FakeEnvironment moved{{"SystemRoot", "D:\\Win"}};
  EXPECT_EQ(classify_command_risk(moved, "dir D:\\WIN\\x"), zone);
  EXPECT_EQ(classify_command_risk(moved, "dir C:\\Windows"), std::nullopt);
}

}  // namespace
}  // namespace talvo
