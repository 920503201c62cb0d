#include "operations/terminal/shells.hpp"

namespace talvo {

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// Windows joining: one backslash between the two, none added after a trailing separator.
std::string windows_join(std::string base, std::string_view tail) {
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  return base + std::string(tail);
}

std::string posix_join(std::string base, std::string_view tail) {
  if (!base.empty() && base.back() != '/') base += '/';
  return base + std::string(tail);
}

std::vector<std::string> powershell_args(std::string_view command) {
  std::string script(kPowerShellPrologue);
  script += '\n';
  script += command;
  script += '\n';
  script += kPowerShellEpilogue;
  return {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script};
}

std::string cmd_argument(std::string_view command) {
  return "/d /s /c \"chcp 65001>nul & " + std::string(command) + "\"";
}

// The first folder of a search list holding `name`. Empty entries are skipped: they would stand for
// the current folder.
std::optional<std::string> search(const std::optional<std::string>& list, char separator, std::string_view name,
                                  bool windows, const FileProbe& probe) {
  if (!list) return std::nullopt;
  for (const std::string& folder : split(*list, separator)) {
    if (folder.empty()) continue;
    std::string candidate = windows ? windows_join(folder, name) : posix_join(folder, name);
    if (probe(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::expected<ShellLaunch, std::string> windows_shell_launch(ShellKind kind, std::string_view command,
                                                             const Environment& env, const FileProbe& is_file) {
  switch (kind) {
    case ShellKind::Cmd:
      return ShellLaunch{env.get("ComSpec").value_or("cmd.exe"), {cmd_argument(command)}};
    case ShellKind::Bash:
      for (const char* variable : {"ProgramW6432", "ProgramFiles", "LOCALAPPDATA"}) {
        auto value = env.get(variable);
        if (!value) continue;
        for (const char* tail : {"Git\\bin\\bash.exe", "Programs\\Git\\bin\\bash.exe"}) {
          std::string candidate = windows_join(*value, tail);
          if (is_file(candidate)) return ShellLaunch{candidate, {"-c", std::string(command)}};
        }
      }
      return std::unexpected(std::string(kGitBashMissing));
    case ShellKind::PowerShell:
      break;
  }
  auto program = search(env.get("PATH"), ';', "pwsh.exe", true, is_file);
  if (!program)
    program = windows_join(env.get("SystemRoot").value_or("C:\\Windows"),
                           "System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  return ShellLaunch{*program, powershell_args(command)};
}

std::expected<ShellLaunch, std::string> shell_launch(ShellKind kind, std::string_view command, const Environment& env,
                                                     const FileProbe& is_executable) {
  switch (kind) {
    case ShellKind::Cmd: {
      std::string program = env.get("ComSpec").value_or("cmd.exe");
      if (program.find('/') == std::string::npos)
        program = search(env.get("PATH"), ':', program, false, is_executable).value_or(program);
      return ShellLaunch{program, {cmd_argument(command)}};
    }
    case ShellKind::Bash: {
      auto program = search(env.get("PATH"), ':', "bash", false, is_executable);
      if (!program) return std::unexpected(std::string(kGitBashMissing));
      return ShellLaunch{*program, {"-c", std::string(command)}};
    }
    case ShellKind::PowerShell:
      break;
  }
  // Not found: "pwsh" stays a bare name, which is never started (see spawn_shell_command).
  auto program = search(env.get("PATH"), ':', "pwsh", false, is_executable);
  return ShellLaunch{program.value_or("pwsh"), powershell_args(command)};
}

}  // namespace talvo
