#include "operations/policy/prompts.hpp"

#include <array>
#include <vector>

#include "operations/policy/command_risk.hpp"
#include "operations/policy/launchers.hpp"
#include "operations/policy/operation_check.hpp"
#include "operations/policy/paths.hpp"
#include "operations/terminal/args.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace talvo {
namespace {

// Matched in the label after lower-casing and composition (NFC), so that a decomposed accent still matches.
constexpr std::array<std::string_view, 18> kRiskyClickWords = {
    "envoy",   "envoi",  "send",      "partag",    "share",     "publi",
    "upload",  "téléverse", "televerse", "transf", "submit",    "soumettre",
    "valider la commande", "place order", "payer", "pay", "supprim", "delete"};

constexpr std::size_t kShownCommandChars = 1500;
constexpr std::size_t kShownModuleLines = 40;
constexpr std::size_t kShownModuleChars = 2500;

// The member as a string; the empty text when absent or not a string.
std::string text_arg(const Json& args, std::string_view key) {
  const Json* member = json_member(args, key);
  return member && member->is_string() ? member->get<std::string>() : std::string();
}

std::string click_label(const Json& args) {
  return to_nfc(to_lower(text_arg(args, "name") + " " + text_arg(args, "element")));
}

bool is_risky_click(const std::string& label) {
  for (std::string_view word : kRiskyClickWords)
    if (label.find(word) != std::string::npos) return true;
  return false;
}

std::string shown_work_folder(const PathContext& ctx, const Mission& mission, const std::string& cwd) {
  const std::string root = mission.root.string();
  if (mission.poste) {
    std::string_view trimmed = trim(cwd);
    if (trimmed.empty() || trimmed == ".") return root;
    return cwd;
  }
  std::string where = ctx.fs.file_name(root);
  if (trim_dots_and_slashes(cwd) != 0) {
    std::string_view rest = cwd;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    where += '/';
    where += rest;
  }
  return where;
}

std::string terminal_prompt(const PathContext& ctx, const Mission& mission, const Operation& op,
                            const std::string& command, const std::optional<std::string>& risk) {
  const std::string verb = op.action == "terminal.start" ? "lancer en arrière-plan" : "exécuter";
  std::optional<std::string_view> shell_name;
  const Json* shell = json_member(op.args, "shell");
  if (shell && shell->is_string()) shell_name = shell->get_ref<const std::string&>();
  const std::string_view shell_text = shell_display_name(parse_shell_name(shell_name).value_or(ShellKind::PowerShell));
  const std::string where = shown_work_folder(ctx, mission, text_arg(op.args, "cwd"));

  const std::string trimmed(trim(command));
  const std::string shown = utf8_prefix(utf8_lossy(trimmed), kShownCommandChars);
  const bool cut = utf8_length(utf8_lossy(trimmed)) > kShownCommandChars;

  std::string text = "L'agent veut " + verb + " sur ce PC (" + std::string(shell_text) + "), dans « " + where +
                     " » :\n\n" + shown;
  if (cut) text += "\n[… commande tronquée à l'affichage]";
  if (is_destructive_on(ctx.platform, trimmed)) {
    text += "\n\n⚠ Cette commande peut effacer des données, modifier le système ou réécrire un historique Git.";
  }
  text += "\n\nLa commande a vos droits sur ce PC. Elle n'est pas couverte par « Tout annuler ».\n\nExécuter ?";
  if (mission.poste) {
    text += "\n\nPérimètre : TOUT le PC (disques locaux, votre profil). Zones système, profils des autres comptes et "
            "dossiers d'identifiants exclus.";
  }
  if (risk) {
    text += "\n\n⚠ Cette commande désigne " + *risk +
            " : elle reste confirmée même en mode « sans confirmation ».";
  }
  return text;
}

std::string module_text(const Json& args) {
  const Json* module = json_member(args, "module");
  if (!module || !module->is_string()) return "Aucun module importé : macro déjà présente dans le classeur.";
  const std::string& source = module->get_ref<const std::string&>();

  std::vector<std::string_view> lines;
  std::string_view rest = source;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }

  std::string excerpt;
  for (std::size_t i = 0; i < lines.size() && i < kShownModuleLines; ++i) {
    if (i) excerpt += '\n';
    excerpt += lines[i];
  }
  excerpt = utf8_lossy(excerpt);
  bool more = lines.size() > kShownModuleLines;
  if (utf8_length(excerpt) > kShownModuleChars) {
    more = true;
    excerpt = utf8_prefix(excerpt, kShownModuleChars);
  }
  std::string text = "Module importé dans la COPIE seulement :\n\n" + excerpt;
  if (more) {
    text += "\n… (" + std::to_string(lines.size()) + " lignes au total ; le code complet est dans le chat Talvo)";
  }
  return text;
}

std::string macro_prompt(const Operation& op) {
  const Json* arguments = json_member(op.args, "arguments");
  const std::string shown_arguments = arguments ? to_json_text(*arguments) : std::string("aucun");
  return "L'agent veut EXÉCUTER la macro VBA « " + text_arg(op.args, "macro") + " » (arguments : " + shown_arguments +
         ").\n\nSource : " + text_arg(op.args, "path") + " (jamais ouverte ni modifiée)\nCopie créée : " +
         text_arg(op.args, "output") + "\n\n" + module_text(op.args) +
         "\n\nLa macro tourne dans Excel avec vos droits Windows, événements désactivés, 3 minutes au plus. En cas "
         "d'erreur ou de délai dépassé, la copie est retirée.\n\nL'exécuter ?";
}

std::string click_prompt(const std::string& label, bool chrome) {
  return "L'agent veut cliquer sur « " + std::string(trim(label)) + " »" + (chrome ? " dans Chrome" : "") +
         ".\n\nCette action peut envoyer, partager, payer ou supprimer quelque chose. L'autoriser ?";
}

}  // namespace

std::optional<std::string> confirmation_text(const PathContext& ctx, const Mission& mission, const Operation& op) {
  const std::string& name = op.action;
  const Json& args = op.args;

  if (name == "terminal.run" || name == "terminal.start") {
    const std::string command = text_arg(args, "command");
    const std::optional<std::string> risk = classify_command_risk(ctx.env, command, ctx.platform);
    if (mission.terminal_auto && !is_destructive_on(ctx.platform, command) && !risk) return std::nullopt;
    return terminal_prompt(ctx, mission, op, command, risk);
  }
  if (name == "files.delete") {
    return "L'agent veut supprimer « " + text_arg(args, "path") +
           " ».\n\nUne copie est gardée : vous pourrez tout annuler à la fin de la mission.";
  }
  if (name == "files.open") {
    return "L'agent veut ouvrir « " + text_arg(args, "path") +
           " » dans son application (Word, Excel…) pour y travailler.\n\nLa fenêtre ouverte sera autorisée pour cette "
           "mission seulement.";
  }
  if (name == "deploy.run") {
    if (!mission.deploy_target) return std::nullopt;
    const DeployTarget& target = *mission.deploy_target;
    return "L'agent veut déployer sur " + target.user + "@" + target.host + ":" + std::to_string(target.port) +
           " dans « " + target.remoteDir +
           " ».\n\nCommandes : scp, ssh, tar, docker compose. Aucune commande libre. La clé SSH reste sur ce PC et "
           "n'est jamais envoyée au cloud.\n\nAutoriser ce déploiement ?";
  }
  if (name == "mcp.local.start") {
    auto launch = check_mcp_launcher(args);
    if (!launch) return std::nullopt;
    return "L'agent veut lancer un serveur MCP local sur ce PC :\n\n" + *launch +
           "\n\nCe paquet est téléchargé puis exécuté avec vos droits, jusqu'à la fin de la mission. Ne l'autorisez "
           "que si vous lui faites confiance.\n\nL'autoriser ?";
  }
  if (name == "document.excel_macro") return macro_prompt(op);
  if (name == "ui.invoke" || name == "browser.click") {
    const std::string label = click_label(args);
    if (!is_risky_click(label)) return std::nullopt;
    return click_prompt(label, false);
  }
  if (name == "browser.mcp") {
    const Json* op_member = json_member(args, "op");
    if (!op_member || !op_member->is_string() || op_member->get_ref<const std::string&>() != "click") {
      return std::nullopt;
    }
    const std::string label = click_label(args);
    if (!is_risky_click(label)) return std::nullopt;
    return click_prompt(label, true);
  }
  return std::nullopt;
}

bool is_mission_approvable_command(const CheckContext& ctx, const Mission& mission, const Operation& op) {
  if (check_operation(ctx, mission, op)) return false;
  if (op.action != "terminal.run" && op.action != "terminal.start") return false;
  return !is_destructive_on(ctx.paths.platform, text_arg(op.args, "command"));
}

}  // namespace talvo
