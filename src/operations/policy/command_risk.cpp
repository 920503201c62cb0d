#include "operations/policy/command_risk.hpp"

#include <initializer_list>

#include "operations/policy/paths.hpp"
#include "operations/terminal/args.hpp"

namespace talvo {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::optional<std::size_t> contains_users_dir(std::string_view text) {
  constexpr std::string_view kUsers = "\\users\\";
  std::size_t at = text.find(kUsers);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kUsers.size();
}

std::string_view next_command_word(std::string_view text, std::size_t start) {
  std::string_view rest = text.substr(start);
  return rest.substr(0, rest.find_first_of(" \"'\\"));
}

std::optional<std::string> classify_command_risk(const Environment& env, std::string_view command) {
  const std::string text = normalise_command(command);

  const std::string windows = env_path_key(env, "SystemRoot").value_or("c:\\windows");
  if (text.find(windows) != std::string::npos ||
      contains_any(text, {"system32", "%windir%", "$env:windir", "program files", "programdata"})) {
    return "une zone système de Windows";
  }
  if (contains_any(text, {"runas", "start-process -verb runas", "-verb \"runas", "schtasks", "sc create", "sc config",
                          "new-service", "wmic process call create",
                          "reg add hkcu\\software\\microsoft\\windows\\currentversion\\run", "reg add hklm", "startup",
                          "createobject(\"wscript.shell\")"})) {
    return "une élévation ou une installation persistante";
  }
  if (contains_any(text, {"netsh advfirewall", "set-mppreference", "add-mppreference", "certutil -urlcache",
                          "bitsadmin", "mshta", "regsvr32", "installutil", "msbuild", "diskpart", "bcdedit",
                          "vssadmin", "wbadmin"})) {
    return "la sécurité ou les disques du système";
  }
  if (contains_any(text, {".ssh", ".aws", ".gnupg", "id_rsa", "id_ed25519", "cmdkey", "net user", "net localgroup",
                          "credentials.json", ".git-credentials"})) {
    return "des identifiants ou des comptes";
  }
  const auto profile = env_path_key(env, "UserProfile");
  const std::string own = profile ? last_backslash_piece(*profile) : std::string();
  if (auto after = contains_users_dir(text)) {
    std::string_view word = next_command_word(text, *after);
    if (!word.empty() && word != own && word != "%username%") return "le profil d'un autre compte Windows";
  }
  return std::nullopt;
}

}  // namespace talvo
