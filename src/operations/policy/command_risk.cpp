#include "operations/policy/command_risk.hpp"

#include <initializer_list>
#include <vector>

#include "operations/policy/paths.hpp"
#include "operations/terminal/args.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace talvo {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

// A character that may stand right before a command word or a path in a shell line.
bool opens_word(char c) {
  return c == ' ' || c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '`' || c == '"' || c == '\'' ||
         c == '{' || c == '!' || c == '=' || c == '<' || c == '>' || c == ':';
}

// A character that may stand right after a command word or a path in a shell line.
bool closes_word(char c) {
  return c == ' ' || c == ';' || c == '|' || c == '&' || c == ')' || c == '`' || c == '"' || c == '\'' || c == '}' ||
         c == '<' || c == '>';
}

// `word` as a whole word of the normalised line: "su" matches "sudo su -" but neither "issue" nor
// "pseudo"; a word may be reached through a path ("/usr/bin/sudo").
bool has_word(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    bool start_ok = at == 0 || opens_word(text[at - 1]) || text[at - 1] == '/';
    std::size_t end = at + word.size();
    bool end_ok = end == text.size() || closes_word(text[end]);
    if (start_ok && end_ok) return true;
  }
  return false;
}

bool has_any_word(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    if (has_word(text, word)) return true;
  return false;
}

// The pieces of the normalised line, split at spaces and at the shell's command separators.
std::vector<std::vector<std::string_view>> simple_commands(std::string_view text) {
  std::vector<std::vector<std::string_view>> commands(1);
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ';' || c == '|' || c == '&' || c == '\n' || c == '(' || c == ')' || c == '`') {
      if (!commands.back().empty()) commands.emplace_back();
      ++i;
      continue;
    }
    if (c == ' ') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != ';' && text[end] != '|' && text[end] != '&' &&
           text[end] != '\n' && text[end] != '(' && text[end] != ')' && text[end] != '`')
      ++end;
    commands.back().push_back(text.substr(i, end - i));
    i = end;
  }
  return commands;
}

// The command name of a word: what follows its last '/'.
std::string_view command_name(std::string_view word) {
  std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::string_view unquoted(std::string_view word) {
  while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  return word;
}

// rm told to work recursively and by force (in any spelling) on "/", "~", "*" or the home folder.
bool is_forced_recursive_rm(const std::vector<std::string_view>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (command_name(words[i]) != "rm") continue;
    bool recursive = false, force = false, options_done = false, wide_target = false;
    for (std::size_t j = i + 1; j < words.size(); ++j) {
      std::string_view word = unquoted(words[j]);
      if (!options_done && word == "--") {
        options_done = true;
      } else if (!options_done && word.starts_with("--")) {
        if (word == "--recursive") recursive = true;
        if (word == "--force") force = true;
      } else if (!options_done && word.size() > 1 && word.front() == '-') {
        for (char flag : word.substr(1)) {
          if (flag == 'r') recursive = true;
          if (flag == 'f') force = true;
        }
      } else if (word.starts_with('/') || word.starts_with('~') || word.starts_with('*') ||
                 word.starts_with("$home") || word.starts_with("${home}")) {
        wide_target = true;
      }
    }
    if (recursive && force && wide_target) return true;
  }
  return false;
}

// The device files that are no disk.
bool is_harmless_device(std::string_view path) {
  for (std::string_view device : {"/dev/null", "/dev/zero", "/dev/stdout", "/dev/stderr", "/dev/tty", "/dev/stdin"}) {
    if (path == device) return true;
  }
  return path.starts_with("/dev/fd/");
}

// The path a redirection or an operand starting at `at` names, up to the next word end.
std::string_view path_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && !closes_word(text[end])) ++end;
  return unquoted(text.substr(at, end - at));
}

// "> /dev/sda", ">>/dev/nvme0n1" and the like.
bool redirects_onto_device(std::string_view text) {
  for (std::size_t at = text.find('>'); at != std::string_view::npos; at = text.find('>', at + 1)) {
    std::size_t p = at + 1;
    while (p < text.size() && (text[p] == '>' || text[p] == '|' || text[p] == ' ')) ++p;
    std::string_view target = path_at(text, p);
    if (target.starts_with("/dev/") && !is_harmless_device(target)) return true;
  }
  return false;
}

// dd writing onto a device ("of=/dev/..."), whatever the order of its operands.
bool dd_onto_device(const std::vector<std::string_view>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (command_name(words[i]) != "dd") continue;
    for (std::size_t j = i + 1; j < words.size(); ++j) {
      std::string_view word = unquoted(words[j]);
      if (word.starts_with("of=") && unquoted(word.substr(3)).starts_with("/dev/") &&
          !is_harmless_device(unquoted(word.substr(3))))
        return true;
    }
  }
  return false;
}

bool runs_dd_with_input(const std::vector<std::string_view>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (command_name(words[i]) != "dd") continue;
    for (std::size_t j = i + 1; j < words.size(); ++j)
      if (unquoted(words[j]).starts_with("if=")) return true;
  }
  return false;
}

// A path of a system zone, starting at a word start: "/etc", "/usr/bin", "/lib64"...
bool names_posix_system_zone(std::string_view text) {
  static constexpr std::string_view kZones[] = {"/etc", "/usr", "/boot", "/bin", "/sbin", "/opt", "/var",
                                                "/run", "/srv", "/proc", "/sys", "/dev", "/lib"};
  for (std::size_t at = text.find('/'); at != std::string_view::npos; at = text.find('/', at + 1)) {
    if (at != 0 && !opens_word(text[at - 1])) continue;
    std::string_view rest = text.substr(at);
    for (std::string_view zone : kZones) {
      if (!rest.starts_with(zone)) continue;
      std::size_t end = zone.size();
      // "/lib" stands for every /lib* folder: /lib32, /lib64, /libx32.
      if (zone == "/lib")
        while (end < rest.size() && ((rest[end] >= 'a' && rest[end] <= 'z') || (rest[end] >= '0' && rest[end] <= '9')))
          ++end;
      if (end != rest.size() && rest[end] != '/' && !closes_word(rest[end])) continue;
      if (zone == "/dev" && is_harmless_device(path_at(text, at))) continue;
      return true;
    }
  }
  return false;
}

// The last piece of the HOME folder, lower-cased as the normalised line is; empty without one.
std::string own_home_name(const Environment& env) {
  auto home = env.get("HOME");
  if (!home || !is_valid_utf8(*home)) return {};
  std::string text = to_lower(*home);
  while (!text.empty() && text.back() == '/') text.pop_back();
  std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

bool names_other_home(const Environment& env, std::string_view text) {
  const std::string own = own_home_name(env);
  auto is_self = [&](std::string_view word) {
    return word == own || word == "$user" || word == "${user}" || word == "$logname" || word == "${logname}" ||
           word == "$(whoami)" || word == "`whoami`";
  };
  for (std::size_t at = text.find("/home/"); at != std::string_view::npos; at = text.find("/home/", at + 1)) {
    if (at != 0 && !opens_word(text[at - 1])) continue;
    std::string_view rest = text.substr(at + 6);
    std::string_view word = unquoted(rest.substr(0, rest.find_first_of(" /\"'")));
    if (!word.empty() && !is_self(word)) return true;
  }
  for (std::size_t at = text.find("/root"); at != std::string_view::npos; at = text.find("/root", at + 1)) {
    if (at != 0 && !opens_word(text[at - 1])) continue;
    std::size_t end = at + 5;
    if (end != text.size() && text[end] != '/' && !closes_word(text[end])) continue;
    if (own != "root") return true;
  }
  // "~bob/...": another account's home folder by name.
  for (std::size_t at = text.find('~'); at != std::string_view::npos; at = text.find('~', at + 1)) {
    if (at != 0 && !opens_word(text[at - 1])) continue;
    std::string_view rest = text.substr(at + 1);
    std::string_view word = rest.substr(0, rest.find_first_of(" /\"';|&)`"));
    if (!word.empty() && word != "+" && word != "-" && word != own) return true;
  }
  return false;
}

std::optional<std::string> classify_posix_command_risk(const Environment& env, std::string_view command) {
  const std::string text = normalise_command(command);
  const auto commands = simple_commands(text);

  if (names_posix_system_zone(text)) return "une zone système de Linux";

  bool systemctl_enable = false;
  for (const auto& words : commands)
    for (std::size_t i = 0; i < words.size(); ++i)
      if (command_name(words[i]) == "systemctl")
        for (std::size_t j = i + 1; j < words.size(); ++j)
          if (words[j] == "enable" || words[j] == "reenable" || words[j] == "link") systemctl_enable = true;
  if (systemctl_enable || has_any_word(text, {"sudo", "su", "pkexec", "doas", "crontab"}) ||
      contains_any(text, {".config/autostart", "/xdg/autostart"}) ||
      has_any_word(text, {".bashrc", ".bash_profile", ".bash_login", ".profile", ".zshrc", ".zprofile", ".zshenv",
                          ".xprofile", ".xsessionrc", "config.fish"})) {
    return "une élévation ou une installation persistante";
  }

  bool dd_device = false;
  for (const auto& words : commands) dd_device = dd_device || dd_onto_device(words);
  if (dd_device || has_any_word(text, {"ufw", "iptables", "ip6tables", "nft", "firewall-cmd", "fdisk", "sfdisk",
                                       "gdisk", "parted", "mount", "umount"})) {
    return "la sécurité ou les disques du système";
  }

  if (contains_any(text, {".ssh", ".aws", ".azure", ".gnupg", ".config/gcloud", ".kube", ".docker/config.json",
                          ".git-credentials", ".netrc", "id_rsa", "id_ed25519", "credentials.json", "authorized_keys",
                          "/etc/shadow"}) ||
      has_any_word(text, {"passwd", "useradd", "usermod", "userdel", "chpasswd"})) {
    return "des identifiants ou des comptes";
  }

  if (names_other_home(env, text)) return "le profil d'un autre compte Linux";
  return std::nullopt;
}

}  // namespace

bool is_destructive_on(PolicyPlatform platform, std::string_view command) {
  if (is_destructive_command(command)) return true;
  if (platform != PolicyPlatform::posix) return false;
  const std::string text = normalise_command(command);
  if (redirects_onto_device(text)) return true;
  for (const auto& words : simple_commands(text))
    if (is_forced_recursive_rm(words) || runs_dd_with_input(words) || dd_onto_device(words)) return true;
  return false;
}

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

std::optional<std::string> classify_command_risk(const Environment& env, std::string_view command,
                                                 PolicyPlatform platform) {
  if (platform == PolicyPlatform::posix) return classify_posix_command_risk(env, command);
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
