#include "link/bridge/config_commands.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "config/build_settings.hpp"
#include "core/autorisations.hpp"
#include "core/availability.hpp"
#include "link/bridge/control_loop.hpp"
#include "link/bridge/service_api.hpp"
#include "operations/helper_process.hpp"
#include "operations/journals.hpp"
#include "operations/missions.hpp"
#include "operations/node_worker.hpp"
#include "operations/policy/paths.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace talvo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnknownCommand = "Commande de configuration inconnue";
constexpr std::string_view kUnknownMission = "Mission inconnue";
constexpr std::string_view kStopBeforeConfirming = "Arrêter la mission en cours avant de confirmer";
// The service recognises this text as it is, without its accent.
constexpr std::string_view kOtherAccount = "Journal appartenant a un autre compte";
constexpr std::string_view kUnknownMissionFolder = "Dossier de la mission inconnu";
constexpr std::string_view kMissionFolderGone =
    "Le dossier de la mission n'existe plus : restauration impossible, les copies sont conservées";
constexpr std::string_view kStopBeforeFolder = "Arrêtez la mission avant de changer de dossier";
constexpr std::string_view kSelectionCancelled = "Sélection annulée";
constexpr std::string_view kFolderNotFound = "Dossier introuvable";
constexpr std::string_view kUnknownFolder = "Dossier inconnu";
constexpr std::string_view kPermissionNotFound = "Dossier autorisé introuvable";
constexpr std::string_view kStopBeforeForgetting = "Arrêtez la mission avant de retirer l’accès à ce dossier";
constexpr std::string_view kInvalidSettings = "Réglages Desktop invalides";
constexpr std::string_view kStopBeforeSettings = "Arrêtez la mission avant de changer ses réglages";
constexpr std::string_view kChooseFolder = "Choisir un dossier";
constexpr std::string_view kRefusedOnPc = "Refusé sur le PC : aucun accès accordé.";

constexpr std::array<std::string_view, 6> kActions = {"stop", "undo", "keep", "folder", "oublier", "authorize"};

std::optional<std::string> error(std::string_view text) { return std::string(text); }

// A boolean argument counts only when it is the JSON value true.
bool flag(const Json& args, std::string_view key) {
  const Json* value = json_member(args, key);
  return value && value->is_boolean() && value->get<bool>();
}

bool same_as_in_force(const State& state, const fs::path& folder) {
  std::optional<fs::path> in_force = state.authorised_folder->get();
  return in_force && same_folder(*in_force, folder);
}

// "undo" and "keep": the one-shot worker restores or keeps a past mission's changes.
std::optional<std::string> journal_command(const AppHandlePtr& app, const State& state, const Json& args, bool undo,
                                           const ConfigCommandEnvironment& env) {
  std::optional<std::string> mission = json_string_member(args, "mission");
  if (!mission) return error(kUnknownMission);
  if (mission_in_progress(state)) return error(kStopBeforeConfirming);
  if (!parse_uuid(*mission)) return error(kUnknownMission);
  auto backups = ensure_backups_dir(app);
  if (!backups) return backups.error();
  // The id as the service sent it: any UUID form names a plain file name.
  const fs::path folder = *backups / *mission;
  // Bounded as the journal listing bounds it: a missing file is an unknown mission, any other failure
  // says what it is.
  auto text = platform::read_whole_file(folder / "meta.json", kMaxMetaFileBytes);
  if (!text) return text.error().code == ENOENT ? error(kUnknownMission) : text.error().text;
  auto meta = parse_json_strict(*text);
  if (!meta) return meta.error();
  bool matches;
  {
    auto account_guard = state.account_id->lock();
    auto privileged_guard = state.privileged_account->lock();
    matches = account_id_matches(*meta, state.account_id->unsafe_value(), state.privileged_account->unsafe_value());
  }
  if (!matches) return error(kOtherAccount);
  std::optional<std::string> root = json_string_member(*meta, "root");
  if (!root) return error(kUnknownMissionFolder);
  if (undo) {
    std::error_code ignored;
    if (!fs::is_directory(fs::path(*root), ignored)) return error(kMissionFolderGone);
  }
  return run_journal_worker(app, undo ? "journal.annuler" : "journal.garder", folder, *root,
                            env.journal_worker_limit);
}

std::optional<std::string> folder_command(const State& state, const Json& args, const ConfigCommandEnvironment& env) {
  if (mission_in_progress(state)) return error(kStopBeforeFolder);
  fs::path candidate;
  if (flag(args, "desktop")) {
    auto desktop = env.desktop_dir();
    if (!desktop) return desktop.error();
    candidate = *desktop;
  } else {
    std::optional<fs::path> picked = env.dialogs ? env.dialogs->pick_folder(std::string(kFolderPickerTitle)) : std::nullopt;
    if (!picked) return error(kSelectionCancelled);
    candidate = *picked;
  }
  std::error_code failure;
  fs::path canonical = fs::canonical(candidate, failure);
  if (failure) return io_error_to_string(failure.value());
  canonical = fs::path(strip_local_verbatim_prefix(canonical.string()));
  std::error_code ignored;
  if (!fs::is_directory(canonical, ignored)) return error(kFolderNotFound);
  if (!same_as_in_force(state, canonical)) {
    state.grant->set(std::nullopt);
    stop_everything(state);
  }
  state.authorised_folder->set(canonical);
  return std::nullopt;
}

std::optional<std::string> forget_command(const State& state, const Json& args) {
  std::optional<std::string> label = json_string_member(args, "label");
  if (!label) return error(kUnknownFolder);
  const std::string account = state.account_id->get();
  auto folder = autorisations_dir(build_settings().app_identifier);
  if (!folder) return folder.error();
  std::optional<Autorisation> removed;
  std::optional<std::string> refusal;
  auto written = update_autorisations(*folder, account, [&](std::vector<Autorisation>& records) {
    removed = forget_autorisation(records, *label);
    if (!removed) {
      refusal = std::string(kPermissionNotFound);
      return false;
    }
    if (same_as_in_force(state, removed->racine) && mission_in_progress(state)) {
      refusal = std::string(kStopBeforeForgetting);
      return false;
    }
    return true;
  });
  if (refusal) return refusal;
  if (!written) return written.error();
  if (same_as_in_force(state, removed->racine)) {
    state.grant->set(std::nullopt);
    stop_everything(state);
    state.authorised_folder->set(std::nullopt);
  }
  return std::nullopt;
}

std::optional<std::string> authorize_command(const AppHandlePtr& app, const State& state, const Json& args,
                                             const ConfigCommandEnvironment& env) {
  // The schedule and the permission asked for.
  const Json* schedule_value = json_member(args, "availability");
  if (!schedule_value) return error(kInvalidSettings);
  auto schedule = read_availability_value(*schedule_value);
  if (!schedule) return error(kInvalidSettings);
  if (auto invalid = validate_availability(*schedule)) return invalid;
  Grant grant;
  if (const Json* origins = json_member(args, "origins"); origins && origins->is_array())
    for (const Json& origin : *origins)
      if (origin.is_string()) grant.origins.push_back(origin.get<std::string>());
  grant.terminal = flag(args, "terminal");
  grant.terminal_auto = grant.terminal && flag(args, "terminalAuto");
  grant.files = flag(args, "files");
  grant.documents = flag(args, "documents");
  grant.browser = flag(args, "browser");
  grant.browser_mcp = flag(args, "browserMcp");
  const Json* perimetre = json_member(args, "perimetre");
  grant.perimetre = perimetre && perimetre->is_string() && perimetre->get_ref<const std::string&>() == "poste"
                        ? Perimetre::poste
                        : Perimetre::dossier;

  // No service session, a folder in force, the account's permission folder.
  if (mission_in_progress(state)) return error(kStopBeforeSettings);
  std::optional<fs::path> root = state.authorised_folder->get();
  if (!root) return error(kChooseFolder);
  const std::string account = state.account_id->get();
  auto permissions = autorisations_dir(build_settings().app_identifier);
  if (!permissions) return permissions.error();

  // A stored permission for this very folder that already grants it all needs no question; it
  // comes first in the list.
  bool covered = false;
  (void)update_autorisations(*permissions, account, [&](std::vector<Autorisation>& records) {
    covered = autorisation_covers(records, *root, grant, grant.origins);
    return covered && move_autorisation_first(records, *root);
  });

  // Otherwise the user decides (no lock held while the question is open).
  if (!covered) {
    const std::string email = state.account_email->get();
    const bool yes = env.dialogs && env.dialogs->ask_yes_no(MessageLevel::Warning, std::string(kConsentTitle),
                                                            describe_autorisation(email, *root, grant, grant.origins));
    if (!yes) return error(kRefusedOnPc);
    Autorisation record = autorisation_from_grant(*root, grant);
    record.tout = false;  // a folder given by the service is never the whole-PC record
    auto written = update_autorisations(*permissions, account, [&](std::vector<Autorisation>& records) {
      merge_autorisation(records, record);
      return true;
    });
    if (!written) return written.error();
  }

  // The schedule in force and on disk.
  state.availability->set(*schedule);
  auto roaming = platform::roaming_data_dir(build_settings().app_identifier);
  if (!roaming) return roaming.error();
  const fs::path preferences = *roaming / "preferences";
  std::error_code failure;
  fs::create_directories(preferences, failure);
  if (failure) return io_error_to_string(failure.value());
  if (auto saved = platform::write_file_atomically(preferences / (base64url_encode(account) + ".json"),
                                                   write_availability_json(*schedule));
      !saved)
    return saved.error();

  // A clean slate, the new permission in force, and a mission when the schedule allows one.
  state.active_ms->set(0);
  stop_everything(state);
  state.grant->set(grant);
  if (env.available_now(*schedule)) {
    auto started = env.start_mission(app, state, grant);
    if (!started) return started.error();
  }
  return std::nullopt;
}

}  // namespace

ConfigCommandEnvironment program_config_command_environment() {
  ConfigCommandEnvironment env;
  env.dialogs = platform::gtk_dialogs();
  env.desktop_dir = [] { return platform::desktop_dir(); };
  env.available_now = [](const Availability& schedule) { return is_available_now(schedule); };
  env.start_mission = [](const AppHandlePtr& app, const State& state, Grant grant) {
    return start_mission(app, state, std::move(grant));
  };
  return env;
}

std::optional<std::string> handle_config_command(const AppHandlePtr& app, const State& state,
                                                 const ConfigCommand& command) {
  // Never destroyed: the control loop's thread may still run while the program exits.
  static const ConfigCommandEnvironment& env = *new ConfigCommandEnvironment(program_config_command_environment());
  return handle_config_command(app, state, command, env);
}

std::optional<std::string> handle_config_command(const AppHandlePtr& app, const State& state,
                                                 const ConfigCommand& command, const ConfigCommandEnvironment& env) {
  const std::string& action = command.action;
  const bool known = action.size() >= 4 && action.size() <= 9 &&
                     std::find(kActions.begin(), kActions.end(), action) != kActions.end();
  if (!known) return error(kUnknownCommand);
  const Json& args = command.args.is_object() ? command.args : Json::object();
  if (action == "stop") {
    stop_and_cancel_session(state, &post_cancel_notice);
    return std::nullopt;
  }
  if (action == "undo" || action == "keep") return journal_command(app, state, args, action == "undo", env);
  if (action == "folder") return folder_command(state, args, env);
  if (action == "oublier") return forget_command(state, args);
  return authorize_command(app, state, args, env);
}

}  // namespace talvo
