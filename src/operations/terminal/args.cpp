#include "operations/terminal/args.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace talvo {

std::string_view shell_display_name(ShellKind kind) {
  switch (kind) {
    case ShellKind::Cmd:
      return "cmd";
    case ShellKind::Bash:
      return "bash";
    case ShellKind::PowerShell:
      break;
  }
  return "powershell";
}

std::expected<ShellKind, std::string> parse_shell_name(std::optional<std::string_view> name) {
  const std::string key = to_lower(trim(name.value_or(std::string_view{})));
  if (key.empty() || key == "ps" || key == "pwsh" || key == "powershell") return ShellKind::PowerShell;
  if (key == "cmd" || key == "cmd.exe") return ShellKind::Cmd;
  if (key == "sh" || key == "bash" || key == "git-bash") return ShellKind::Bash;
  return std::unexpected(std::string("Shell inconnu : powershell (par défaut), cmd ou bash"));
}

std::expected<TerminalRunArgs, std::string> parse_terminal_run_args(const Json& args) {
  TerminalRunArgs out;
  const Json* command = json_member(args, "command");
  if (command && command->is_string()) out.command = std::string(trim(command->get_ref<const std::string&>()));
  if (out.command.empty()) return std::unexpected(std::string("command requise"));
  if (out.command.size() > kMaxCommandBytes || out.command.find('\0') != std::string::npos) {
    return std::unexpected("Commande trop longue (≤ " + std::to_string(kMaxCommandBytes) +
                           " caractères) ou invalide");
  }

  std::optional<std::string_view> shell_name;
  const Json* shell = json_member(args, "shell");
  if (shell && shell->is_string()) shell_name = shell->get_ref<const std::string&>();
  auto shell_kind = parse_shell_name(shell_name);
  if (!shell_kind) return std::unexpected(shell_kind.error());
  out.shell = *shell_kind;

  const Json* timeout = json_member(args, "timeoutSec");
  if (timeout && !timeout->is_null()) {
    auto secs = json_as_u64(*timeout);
    if (!secs || *secs < 1 || *secs > kMaxTimeoutSecs) {
      return std::unexpected("timeoutSec entre 1 et " + std::to_string(kMaxTimeoutSecs));
    }
    out.timeout_secs = *secs;
  }
  return out;
}

std::string normalise_command(std::string_view command) {
  const std::string lowered = to_lower(command);
  std::string out;
  out.reserve(lowered.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < lowered.size()) {
    std::size_t end = i + 1;
    while (end < lowered.size() && (static_cast<unsigned char>(lowered[end]) & 0xC0) == 0x80) ++end;
    std::string_view piece(lowered.data() + i, end - i);
    auto decoded = utf8_decode(piece);
    bool space = decoded && decoded->size() == 1 && ((*decoded)[0] == U'\t' || is_unicode_space((*decoded)[0]));
    if (space) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(piece);
    }
    i = end;
  }
  return out;
}

const std::array<std::string_view, 52> kDestructivePatterns = {
    "format ",           "format.com",          "diskpart",           "clear-disk",
    "initialize-disk",   "remove-partition",    "bcdedit",            "cipher /w",
    "vssadmin",          "wbadmin",             "shutdown",           "restart-computer",
    "stop-computer",     "reg delete",          "reg add hklm",       "remove-itemproperty",
    "set-executionpolicy", "takeown",           "icacls ",            "netsh ",
    "set-mppreference",  "add-mppreference",    "rm -rf /",           "rm -rf ~",
    "rm -rf *",          "rm -fr /",            "del /s",             "del /q /s",
    "rd /s",             "rmdir /s",            "remove-item -recurse", "remove-item -r ",
    "ri -recurse",       "git push -f",         "git push --force",   "git reset --hard",
    "git clean -f",      "git clean -d",        "docker system prune", "docker volume rm",
    "docker volume prune", "drop database",     "drop table",         "| iex",
    "|iex",              "invoke-expression",   "| sh",               "|sh",
    "| bash",            "|bash",               "mkfs",               "dd if=",
};

bool is_destructive_command(std::string_view command) {
  const std::string normalised = normalise_command(command);
  for (std::string_view pattern : kDestructivePatterns) {
    if (normalised.find(pattern) != std::string::npos) return true;
  }
  return false;
}

std::expected<std::string, std::string> parse_background_id(const Json& args) {
  std::string id;
  const Json* member = json_member(args, "id");
  if (member && member->is_string()) id = member->get_ref<const std::string&>();
  if (!parse_uuid(id)) return std::unexpected(std::string("id de commande d'arrière-plan requis"));
  return id;
}

}  // namespace talvo
