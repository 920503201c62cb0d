#include <gtest/gtest.h>

#include <set>
#include <string>

#include "operations/terminal/shells.hpp"
#include "support/policy_fakes.hpp"

namespace talvo {
namespace {

using testing::FakeEnvironment;

const std::string kScript =
    "$ProgressPreference='SilentlyContinue';[Console]::OutputEncoding=[Text.Encoding]::UTF8;"
    "$OutputEncoding=[Text.Encoding]::UTF8\nGet-ChildItem\nif ($LASTEXITCODE) { exit $LASTEXITCODE }";

std::vector<std::string> powershell_args() {
  return {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", kScript};
}

struct Files {
  std::set<std::string> existing;
  FileProbe probe() const {
    return [this](const std::string& path) { return existing.contains(path); };
  }
};

TEST(WindowsShells, PowerShellPrefersPwshOnPathThenWindowsPowerShell) {
  struct Case {
    const char* name;
    FakeEnvironment env;
    std::set<std::string> files;
    std::string program;
  };
  const std::vector<Case> cases = {
      {"first PATH folder holding pwsh.exe",
       {{"PATH", "C:\\Windows\\system32;C:\\Program Files\\PowerShell\\7\\;D:\\pwsh"}, {"SystemRoot", "C:\\Windows"}},
       {"C:\\Program Files\\PowerShell\\7\\pwsh.exe", "D:\\pwsh\\pwsh.exe"},
       "C:\\Program Files\\PowerShell\\7\\pwsh.exe"},
      {"no pwsh: Windows PowerShell, even when missing",
       {{"PATH", "C:\\Windows\\system32"}, {"SystemRoot", "D:\\WINNT"}},
       {},
       "D:\\WINNT\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"no PATH, no SystemRoot", {}, {}, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"an empty PATH entry is not the current folder",
       {{"PATH", ";C:\\bin"}},
       {"pwsh.exe", "\\pwsh.exe"},
       "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
  };
  for (const Case& c : cases) {
    Files files{c.files};
    auto launch = windows_shell_launch(ShellKind::PowerShell, "Get-ChildItem", c.env, files.probe());
    ASSERT_TRUE(launch) << c.name;
    EXPECT_EQ(launch->program, c.program) << c.name;
    EXPECT_EQ(launch->args, powershell_args()) << c.name;
  }
}

TEST(WindowsShells, CmdTakesComSpecAndOneVerbatimArgument) {
  Files none;
  const std::string argument = "/d /s /c \"chcp 65001>nul & dir \"C:\\a b\" & echo %PATH%\"";
  auto with = windows_shell_launch(ShellKind::Cmd, "dir \"C:\\a b\" & echo %PATH%",
                                   FakeEnvironment{{"COMSPEC", "C:\\WINDOWS\\system32\\cmd.exe"}}, none.probe());
  EXPECT_EQ(with, (ShellLaunch{"C:\\WINDOWS\\system32\\cmd.exe", {argument}}));
  auto without = windows_shell_launch(ShellKind::Cmd, "dir \"C:\\a b\" & echo %PATH%", FakeEnvironment{}, none.probe());
  EXPECT_EQ(without, (ShellLaunch{"cmd.exe", {argument}}));
}

TEST(WindowsShells, GitBashCandidatesInOrder) {
  const FakeEnvironment env{{"ProgramW6432", "C:\\Program Files"},
                            {"ProgramFiles", "D:\\Apps\\"},
                            {"LOCALAPPDATA", "C:\\Users\\ana\\AppData\\Local"}};
  struct Case {
    std::set<std::string> files;
    std::string program;
  };
  const std::vector<Case> cases = {
      {{"C:\\Program Files\\Git\\bin\\bash.exe", "D:\\Apps\\Git\\bin\\bash.exe"}, "C:\\Program Files\\Git\\bin\\bash.exe"},
      {{"C:\\Program Files\\Programs\\Git\\bin\\bash.exe", "D:\\Apps\\Git\\bin\\bash.exe"},
       "C:\\Program Files\\Programs\\Git\\bin\\bash.exe"},
      {{"D:\\Apps\\Git\\bin\\bash.exe"}, "D:\\Apps\\Git\\bin\\bash.exe"},
      {{"C:\\Users\\ana\\AppData\\Local\\Programs\\Git\\bin\\bash.exe"},
       "C:\\Users\\ana\\AppData\\Local\\Programs\\Git\\bin\\bash.exe"},
  };
  for (const Case& c : cases) {
    Files files{c.files};
    EXPECT_EQ(windows_shell_launch(ShellKind::Bash, "ls -la", env, files.probe()),
              (ShellLaunch{c.program, {"-c", "ls -la"}}));
  }
  Files none;
  EXPECT_EQ(windows_shell_launch(ShellKind::Bash, "ls", env, none.probe()), std::unexpected(std::string(kGitBashMissing)));
  EXPECT_EQ(windows_shell_launch(ShellKind::Bash, "ls", FakeEnvironment{}, none.probe()),
            std::unexpected(std::string(kGitBashMissing)));
}

TEST(LocalShells, FoundOnPathAndComSpec) {
  Files files{{"/opt/ps/pwsh", "/usr/bin/bash", "/usr/bin/cmd.exe"}};
  const FakeEnvironment env{{"PATH", ":/usr/local/bin:/opt/ps:/usr/bin"}, {"ComSpec", "/srv/cmd"}};
  EXPECT_EQ(shell_launch(ShellKind::PowerShell, "Get-ChildItem", env, files.probe()),
            (ShellLaunch{"/opt/ps/pwsh", powershell_args()}));
  EXPECT_EQ(shell_launch(ShellKind::Bash, "ls", env, files.probe()), (ShellLaunch{"/usr/bin/bash", {"-c", "ls"}}));
  EXPECT_EQ(shell_launch(ShellKind::Cmd, "dir", env, files.probe())->program, "/srv/cmd");
  // A bare ComSpec is looked up on PATH; nothing found keeps the bare name, which is never started.
  EXPECT_EQ(shell_launch(ShellKind::Cmd, "dir", FakeEnvironment{{"PATH", "/usr/bin"}}, files.probe())->program, "/usr/bin/cmd.exe");
  EXPECT_EQ(shell_launch(ShellKind::Cmd, "dir", FakeEnvironment{}, files.probe())->program, "cmd.exe");
  EXPECT_EQ(shell_launch(ShellKind::PowerShell, "x", FakeEnvironment{{"PATH", "/usr/bin"}}, files.probe())->program, "pwsh");
  EXPECT_EQ(shell_launch(ShellKind::Bash, "ls", FakeEnvironment{{"PATH", "/opt/ps"}}, files.probe()),
            std::unexpected(std::string(kGitBashMissing)));
}

}  // namespace
}  // namespace talvo
