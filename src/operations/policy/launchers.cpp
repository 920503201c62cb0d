#include "operations/policy/launchers.hpp"

#include "operations/policy/paths.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace talvo {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c); }

template <typename Pred>
bool all_of(std::string_view text, Pred pred) {
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}

const std::string* string_member(const Json& args, std::string_view key) {
  const Json* member = json_member(args, key);
  return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

bool is_macro_piece(std::string_view piece) {
  return !piece.empty() && piece.size() <= 64 && is_ascii_alpha(piece.front()) &&
         all_of(piece, [](char c) { return is_ascii_alnum(c) || c == '_'; });
}

bool is_macro_name(std::string_view name) {
  std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return is_macro_piece(name);
  std::string_view second = name.substr(dot + 1);
  return second.find('.') == std::string_view::npos && is_macro_piece(name.substr(0, dot)) && is_macro_piece(second);
}

bool is_npm_part(std::string_view part) {
  return !part.empty() && part.size() <= 101 && is_lower_alnum(part.front()) &&
         all_of(part, [](char c) { return is_lower_alnum(c) || c == '.' || c == '_' || c == '~' || c == '-'; });
}

bool is_npm_name(std::string_view name) {
  if (name.starts_with('@')) {
    std::string_view rest = name.substr(1);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    return is_npm_part(rest.substr(0, slash)) && is_npm_part(rest.substr(slash + 1));
  }
  return is_npm_part(name);
}

bool is_pypi_name(std::string_view name) {
  return !name.empty() && name.size() <= 101 && is_ascii_alnum(name.front()) &&
         all_of(name, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_host_text(std::string_view text) {
  return all_of(text, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; });
}

}  // namespace

std::optional<std::string> check_macro_request(const PathContext& ctx, std::string_view root, const Json& args) {
  const std::string* path = string_member(args, "path");
  if (!path) return "Classeur source requis";
  const std::string* output = string_member(args, "output");
  if (!output) return "Copie de sortie .xlsm requise";
  const std::string path_lower = to_lower(*path);
  const std::string output_lower = to_lower(*output);
  if (!path_lower.ends_with(".xlsx") && !path_lower.ends_with(".xlsm") && !path_lower.ends_with(".xlsb") &&
      !path_lower.ends_with(".xls")) {
    return "Classeur source .xlsx, .xlsm, .xlsb ou .xls requis";
  }
  if (!output_lower.ends_with(".xlsm")) return "La sortie doit être un nouveau classeur .xlsm";
  const std::string same_copy = "Une copie distincte est requise : la source n'est jamais modifiée";
  if (output_lower == path_lower) return same_copy;
  auto source = check_relative_path(ctx, root, *path);
  if (!source) return source.error();
  auto copy = check_relative_path(ctx, root, *output);
  if (!copy) return copy.error();
  // 'a.xlsm' and './a.xlsm' differ as texts but name one file: the copy would overwrite the source.
  if (*source == *copy || ctx.fs.same_file(*source, *copy)) return same_copy;

  const std::string* macro = string_member(args, "macro");
  if (!macro) return "Nom de la macro requis";
  if (!is_macro_name(*macro)) return "Nom de macro invalide : « Macro » ou « Module.Macro »";

  if (const Json* module = json_member(args, "module")) {
    if (!module->is_string() || is_blank(module->get_ref<const std::string&>()) ||
        module->get_ref<const std::string&>().size() > 200000) {
      return "module : code .bas non vide, 200 000 octets au plus";
    }
  } else if (path_lower.ends_with(".xlsx")) {
    return "Un .xlsx ne contient aucune macro : fournir le module .bas à importer dans la copie";
  }

  if (const Json* arguments = json_member(args, "arguments")) {
    if (!arguments->is_array()) return "arguments : liste attendue";
    if (arguments->size() > 10) return "arguments : 10 valeurs au plus";
    for (const Json& element : *arguments) {
      bool accepted = element.is_boolean() || element.is_number() ||
                      (element.is_string() && utf8_length(utf8_lossy(element.get_ref<const std::string&>())) <= 2000);
      if (!accepted) return "Arguments acceptés : texte (≤ 2000), nombre ou booléen";
    }
  }
  return std::nullopt;
}

std::expected<std::string, std::string> check_mcp_launcher(const Json& args) {
  const std::string* version = string_member(args, "version");
  if (!version || version->empty() || version->size() > 41 || !is_ascii_digit(version->front()) ||
      !all_of(*version, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '+' || c == '-'; })) {
    return std::unexpected(std::string("Version épinglée requise (ex. 1.2.3) : jamais « latest »"));
  }
  const std::string* launcher = string_member(args, "lanceur");
  if (!launcher || (*launcher != "npx" && *launcher != "uvx")) {
    return std::unexpected(std::string("Lanceur : npx ou uvx"));
  }
  const std::string* package_member = string_member(args, "paquet");
  const std::string package = package_member ? *package_member : std::string();
  if (*launcher == "npx") {
    if (!is_npm_name(package)) return std::unexpected(std::string("Nom de paquet npm invalide"));
    return "npx -y " + package + "@" + *version;
  }
  if (!is_pypi_name(package)) return std::unexpected(std::string("Nom de paquet PyPI invalide"));
  return "uvx " + package + "==" + *version;
}

std::optional<std::string> check_ssh_settings(const DeployTarget& target) {
  if (target.host.empty() || target.host.size() > 253 || !is_host_text(target.host)) {
    return "Hôte de déploiement invalide";
  }
  const std::string host = ascii_lower(target.host);
  if (host == "localhost" || host.starts_with("127.") || host.starts_with("10.") || host.starts_with("192.168.") ||
      host.starts_with("169.254.")) {
    return "Hôte local ou privé refusé";
  }
  if (target.port == 0) return "Port SSH invalide";
  if (target.user.empty() || target.user.size() > 64 ||
      !all_of(target.user, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; })) {
    return "Utilisateur SSH invalide";
  }
  if (target.keyPath.empty() || target.keyPath.size() > 1024 || target.keyPath.find('\0') != std::string::npos) {
    return "Chemin de clé invalide";
  }
  const std::string& dir = target.remoteDir;
  if (dir.empty() || dir.front() != '/' || dir.find("..") != std::string::npos || dir.size() > 512 ||
      !all_of(dir, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '/' || c == '-'; })) {
    return "Dossier distant invalide";
  }
  if (!target.domain.empty() && (target.domain.size() > 253 || !is_host_text(target.domain))) {
    return "Domaine invalide";
  }
  return std::nullopt;
}

Json ssh_settings_to_json(const DeployTarget& target) {
  Json out = Json::object();
  out["host"] = target.host;
  out["port"] = target.port;
  out["user"] = target.user;
  out["keyPath"] = target.keyPath;
  out["remoteDir"] = target.remoteDir;
  out["domain"] = target.domain;
  return out;
}

}  // namespace talvo
