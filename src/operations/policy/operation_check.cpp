#include "operations/policy/operation_check.hpp"

#include <array>
#include <initializer_list>
#include <span>

#include "operations/policy/launchers.hpp"
#include "operations/policy/paths.hpp"
#include "operations/terminal/args.hpp"
#include "util/text.hpp"

namespace talvo {
namespace {

using Refusal = std::optional<std::string>;

const char* const kExpired = "Mission désactivée ou expirée";
const char* const kNotAllowed = "Capacité non autorisée pour cette mission";
const char* const kTerminalNotAllowed =
    "Terminal non autorisé pour ce dossier : cochez « Terminal » dans Talvo Desktop (Mon compte ou carte du chat), "
    "puis confirmez sur le PC";

constexpr std::array<std::string_view, 3> kFullList = {"path", "from", "to"};
constexpr std::array<std::string_view, 2> kCopyList = {"path", "to"};
constexpr std::array<std::string_view, 2> kWorkbookCopyList = {"path", "output"};

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (name == n) return true;
  return false;
}

const std::string* string_member(const Json& args, std::string_view key) {
  const Json* member = json_member(args, key);
  return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

std::string string_or_dot(const Json& args, std::string_view key) {
  const std::string* value = string_member(args, key);
  return value ? *value : std::string(".");
}

Refusal as_refusal(const std::expected<std::string, std::string>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Is the operation allowed by the mission's capabilities? Nothing else is looked at here.
Refusal capability_refusal(const Mission& mission, const Operation& op) {
  const std::string& name = op.action;
  bool allowed = false;
  if (is_one_of(name, {"files.list", "files.read", "files.write", "files.mkdir", "files.copy", "files.move",
                       "files.delete"})) {
    allowed = mission.files;
  } else if (name == "files.open") {
    const std::string* path = string_member(op.args, "path");
    allowed = (mission.files || mission.documents) && path && is_office_document(*path);
  } else if (is_one_of(name, {"document.inspect", "document.word", "document.excel", "document.excel_range",
                              "document.excel_patch", "document.excel_macro", "document.excel_tcd",
                              "document.excel_graphique", "document.excel_recalculer", "document.excel_analyze",
                              "document.powerpoint", "document.access_schema", "document.access_requete"})) {
    allowed = mission.documents;
  } else if (is_one_of(name, {"browser.navigate", "browser.snapshot", "browser.click", "browser.type"})) {
    allowed = mission.browser;
  } else if (name == "browser.mcp") {
    allowed = mission.browser_mcp;
  } else if (is_one_of(name, {"terminal.run", "terminal.start", "terminal.read", "terminal.stop", "mcp.local.list",
                              "mcp.local.start", "mcp.local.call", "mcp.local.stop"})) {
    allowed = mission.terminal;
  } else if (is_one_of(name, {"ui.invoke", "ui.select", "ui.snapshot", "ui.set_text"})) {
    const Json* pid_member = json_member(op.args, "pid");
    auto pid = pid_member ? json_as_u32(*pid_member) : std::nullopt;
    allowed = pid && mission.windows.contains(*pid);
  }
  if (allowed) return std::nullopt;
  if (name.starts_with("terminal.") || name.starts_with("mcp.local.")) return kTerminalNotAllowed;
  return kNotAllowed;
}

Refusal path_rule(const PathContext& ctx, const Mission& mission, const Json& args) {
  return as_refusal(check_relative_path(ctx, mission.root.string(), string_or_dot(args, "path")));
}

Refusal protected_file_rule(const Json& args, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    const std::string* value = string_member(args, key);
    if (value && is_ignored_system_file(*value)) return "Fichier système protégé";
  }
  return std::nullopt;
}

Refusal copy_rule(const PathContext& ctx, const Mission& mission, const Json& args) {
  for (std::string_view key : {std::string_view("from"), std::string_view("to")}) {
    const std::string* value = string_member(args, key);
    if (!value) return "from et to requis";
    if (trim_dots_and_slashes(*value) == 0) return "Le dossier autorisé lui-même ne se déplace pas";
    if (Refusal refusal = as_refusal(check_relative_path(ctx, mission.root.string(), *value))) return refusal;
  }
  return std::nullopt;
}

Refusal workbook_rule(const PathContext& ctx, const Mission& mission, const Json& args) {
  std::array<std::string, 2> resolved;
  std::size_t i = 0;
  for (std::string_view key : kWorkbookCopyList) {
    const std::string* value = string_member(args, key);
    if (!value) return "Source et copie requises";
    if (!to_lower(*value).ends_with(".xlsx")) return "Fichier XLSX requis";
    auto checked = check_relative_path(ctx, mission.root.string(), *value);
    if (!checked) return checked.error();
    resolved[i++] = *checked;
  }
  const char* const kDistinct = "Une copie distincte est requise";
  if (*string_member(args, "path") == *string_member(args, "output")) return kDistinct;
  // 'a.xlsx' and './a.xlsx' name one file: the "copy" would overwrite the source.
  if (resolved[0] == resolved[1] || ctx.fs.same_file(resolved[0], resolved[1])) return kDistinct;
  return std::nullopt;
}

Refusal access_rule(const PathContext& ctx, const Mission& mission, const Json& args) {
  const std::string* path = string_member(args, "path");
  if (!path) return "Base Access requise";
  const std::string lower = to_lower(*path);
  if (!lower.ends_with(".accdb") && !lower.ends_with(".mdb")) return "Fichier .accdb ou .mdb requis";
  return as_refusal(check_relative_path(ctx, mission.root.string(), *path));
}

Refusal argument_refusal(const PathContext& ctx, const Mission& mission, const Operation& op) {
  const std::string& name = op.action;
  const Json& args = op.args;
  if (name == "terminal.run" || name == "terminal.start") {
    auto parsed = parse_terminal_run_args(args);
    if (!parsed) return parsed.error();
    return as_refusal(check_relative_path(ctx, mission.root.string(), string_or_dot(args, "cwd")));
  }
  if (name == "terminal.read" || name == "terminal.stop") return as_refusal(parse_background_id(args));
  if (name == "mcp.local.start") return as_refusal(check_mcp_launcher(args));
  if (is_one_of(name, {"files.list", "files.read", "files.open", "document.inspect", "document.excel_range",
                       "document.excel_analyze"})) {
    return path_rule(ctx, mission, args);
  }
  if (is_one_of(name, {"files.write", "files.mkdir", "document.word", "document.excel", "document.powerpoint"})) {
    if (Refusal refusal = protected_file_rule(args, kFullList)) return refusal;
    return path_rule(ctx, mission, args);
  }
  if (name == "files.delete") {
    if (Refusal refusal = protected_file_rule(args, kFullList)) return refusal;
    if (trim_dots_and_slashes(string_or_dot(args, "path")) == 0) {
      return "Le dossier autorisé lui-même ne se supprime pas";
    }
    return path_rule(ctx, mission, args);
  }
  if (name == "files.copy") {
    if (Refusal refusal = protected_file_rule(args, kCopyList)) return refusal;
    return copy_rule(ctx, mission, args);
  }
  if (name == "files.move") {
    if (Refusal refusal = protected_file_rule(args, kFullList)) return refusal;
    return copy_rule(ctx, mission, args);
  }
  if (is_one_of(name, {"document.excel_tcd", "document.excel_graphique", "document.excel_recalculer",
                       "document.excel_patch"})) {
    if (Refusal refusal = protected_file_rule(args, kWorkbookCopyList)) return refusal;
    return workbook_rule(ctx, mission, args);
  }
  if (name == "document.excel_macro") {
    if (Refusal refusal = protected_file_rule(args, kWorkbookCopyList)) return refusal;
    return check_macro_request(ctx, mission.root.string(), args);
  }
  if (name == "document.access_schema" || name == "document.access_requete") return access_rule(ctx, mission, args);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_operation(const CheckContext& ctx, const Mission& mission, const Operation& op) {
  if (op.mission_id != mission.id) return kExpired;
  const auto now = ctx.now ? ctx.now() : std::chrono::steady_clock::now();
  if (!(now < mission.deadline)) return kExpired;
  // No verdict wired in counts as outside the schedule: the gate stays shut rather than open.
  if (!ctx.available_now || !ctx.available_now(mission.availability)) return kExpired;
  if (!op.args.is_object()) return "Arguments objet requis";
  if (to_json_text(op.args).size() > kMaxArgumentBytes) return "Arguments trop volumineux";

  if (op.action == "deploy.run") {
    if (!mission.deploy) return "Capacité déploiement non accordée";
    if (!mission.deploy_target) return "Cible de déploiement absente";
    if (Refusal refusal = check_ssh_settings(*mission.deploy_target)) return refusal;
  } else if (Refusal refusal = capability_refusal(mission, op)) {
    return refusal;
  }
  return argument_refusal(ctx.paths, mission, op);
}

std::optional<std::string> check_operation_in_mission(const CheckContext& ctx, const std::optional<Mission>& mission,
                                                      const Operation& op) {
  if (!mission) return "Mission arrêtée";
  return check_operation(ctx, *mission, op);
}

}  // namespace talvo
