#include "app/whole_pc.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "config/build_settings.hpp"
#include "core/menu.hpp"
#include "app/services.hpp"
#include "link/bridge/control_loop.hpp"
#include "operations/missions.hpp"
#include "operations/policy/context.hpp"
#include "operations/policy/paths.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace talvo {
namespace fs = std::filesystem;

std::string whole_pc_granted_text(std::string_view account_email, std::uint32_t minutes) {
  return "Tout est autorisé pour " + std::string(account_email) +
         " : fichiers, documents Office, navigateurs (Edge et Chrome MCP) et terminal sur tout le PC, sans "
         "confirmation par commande.\n\nRestent toujours exclus : Windows, Program Files, ProgramData, les autres "
         "comptes Windows et les dossiers d'identifiants. Les commandes destructrices restent confirmées et chaque "
         "changement de fichier est journalisé (garder ou restaurer).\n\nDurée : " +
         duration_label(minutes) +
         " sans activité. Menu Permissions \u2192 « Arrêter et retirer les permissions » pour tout retirer.";
}

Grant whole_pc_grant() {
  Grant grant;
  grant.files = grant.documents = grant.browser = grant.browser_mcp = true;
  grant.terminal = grant.terminal_auto = true;
  grant.perimetre = Perimetre::poste;
  grant.tout = true;
  return grant;
}

Autorisation whole_pc_record(const fs::path& profile) {
  Autorisation record;
  record.racine = profile;
  record.label = folder_label(profile);
  record.files = record.documents = record.browser = record.browser_mcp = true;
  record.terminal = record.terminal_auto = true;
  record.perimetre = Perimetre::poste;
  record.tout = true;
  return record;
}

WholePcEnvironment system_whole_pc_environment(const AppHandlePtr& app) {
  WholePcEnvironment env;
  env.profile_dir = [] { return platform::home_dir(); };
  env.protected_zone = [](const std::string& path) { return classify_system_path(system_path_context(), path); };
  env.permission_folder = [] { return autorisations_dir(build_settings().app_identifier); };
  env.start_mission = [app](const State& state, Grant grant) { return start_mission(app, state, std::move(grant)); };
  return env;
}

std::expected<std::string, std::string> grant_whole_pc(const AppHandlePtr& app, const State& state) {
  return grant_whole_pc(system_whole_pc_environment(app), state);
}

std::expected<std::string, std::string> grant_whole_pc(const WholePcEnvironment& env, const State& state) {
  if (!state.signed_in->get() || state.account_id->get().empty())
    return std::unexpected(std::string(kSignInFirstText));
  if (mission_in_progress(state)) return std::unexpected(std::string(kMissionRunningText));
  auto profile_found = env.profile_dir();
  if (!profile_found) return std::unexpected(profile_found.error());
  std::error_code error;
  fs::path canonical = fs::canonical(*profile_found, error);
  if (error) return std::unexpected(utf8_lossy(error.message()));
  fs::path profile(strip_local_verbatim_prefix(canonical.string()));
  if (auto zone = env.protected_zone(profile.string())) return std::unexpected("Dossier de départ refusé (" + *zone + ").");
  std::uint32_t minutes = state.whole_pc_minutes->get();
  std::string account = state.account_id->get();
  auto folder = env.permission_folder();
  if (!folder) return std::unexpected(folder.error());
  auto written = update_autorisations(*folder, account, [&](std::vector<Autorisation>& records) {
    merge_autorisation(records, whole_pc_record(profile));
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (!same_folder(it->racine, profile)) continue;
      Autorisation first = std::move(*it);
      records.erase(it);
      insert_autorisation_first(records, std::move(first));
      break;
    }
    return true;
  });
  if (!written) return std::unexpected(written.error());

  stop_everything(state);
  state.authorised_folder->set(profile);
  state.active_ms->set(0);
  state.grant->set(whole_pc_grant());
  bool available = state.availability->with([](const Availability& a) { return is_available_now(a); });
  if (available) {
    auto started = env.start_mission(state, whole_pc_grant());
    if (!started) return std::unexpected(started.error());
  }
  return whole_pc_granted_text(state.account_email->get(), minutes);
}

void set_whole_pc_duration(const AppHandlePtr& app, const State& state, std::uint32_t minutes) {
  state.whole_pc_minutes->set(minutes);
  if (app) mark_duration_in_menu(*app, minutes);
  std::string account = state.account_id->get();
  if (!account.empty()) {
    if (auto path = duration_preference_path(app, account)) {
      std::error_code error;
      fs::create_directories(path->parent_path(), error);
      if (!error) (void)platform::write_file_atomically(*path, std::to_string(minutes));
    }
  }
  std::chrono::seconds idle = whole_pc_idle_duration(minutes);
  auto now = std::chrono::steady_clock::now();
  state.current_mission->with([&](std::optional<Mission>& mission) {
    if (!mission || !mission->whole_pc_duration) return;
    mission->idle_duration = idle;
    mission->deadline = now + idle;
  });
}


}  // namespace talvo
