#pragma once

// operations/terminal/: the agent's shells, foreground and background commands, their output and
// the terminal log.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operations/terminal/args.hpp"
#include "platform/environment.hpp"

namespace talvo {

// The program to start for a shell and its arguments.
struct ShellLaunch {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ShellLaunch&) const = default;
};

inline constexpr std::string_view kGitBashMissing =
    "Git Bash introuvable sur ce PC : utilisez PowerShell (par défaut) ou installez Git pour Windows";

// The lines PowerShell runs around the agent's command.
inline constexpr std::string_view kPowerShellPrologue =
    "$ProgressPreference='SilentlyContinue';[Console]::OutputEncoding=[Text.Encoding]::UTF8;"
    "$OutputEncoding=[Text.Encoding]::UTF8";
inline constexpr std::string_view kPowerShellEpilogue = "if ($LASTEXITCODE) { exit $LASTEXITCODE }";

// The variables every terminal command gets, over the program's own environment.
inline constexpr std::pair<std::string_view, std::string_view> kTerminalEnvironment[] = {
    {"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "never"}, {"NO_COLOR", "1"},
    {"FORCE_COLOR", "0"},         {"TALVO_DESKTOP", "1"},
};

// Whether a path names an existing file (for the Windows rules) or an executable one (here).
using FileProbe = std::function<bool(const std::string& path)>;

// How Windows finds each shell: pwsh.exe in a "PATH" folder, else Windows PowerShell under
// "SystemRoot"; "ComSpec" for cmd, its one argument passed verbatim; Git Bash under the program
// folders. Pure: the environment and the file test are given.
std::expected<ShellLaunch, std::string> windows_shell_launch(ShellKind kind, std::string_view command,
                                                             const Environment& env, const FileProbe& is_file);

// The same shells on this PC: PowerShell is "pwsh" on "PATH", cmd is "ComSpec", Git Bash is "bash" on
// "PATH" (a "ComSpec" without a folder is looked up on "PATH" too). The arguments are those Windows
// gets. A program that is not found stays a bare name, whose start then fails; a missing bash fails
// here with the Git Bash text.
std::expected<ShellLaunch, std::string> shell_launch(ShellKind kind, std::string_view command, const Environment& env,
                                                     const FileProbe& is_executable);

}  // namespace talvo
