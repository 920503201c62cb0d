#include "operations/missions.hpp"

#include <system_error>
#include <thread>

#include "config/build_settings.hpp"
#include "operations/policy/launchers.hpp"
#include "operations/window_grant.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace talvo {
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxOrigins = 20;
constexpr std::size_t kMaxWindows = 10;
constexpr std::int64_t kUntilStoppedSeconds = 3'153'600'000;  // 100 years of 365 days

std::int64_t system_unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

std::string system_error_text(const std::error_code& error) { return utf8_lossy(error.message()); }

std::expected<std::filesystem::path, std::string> permission_folder() {
  return autorisations_dir(build_settings().app_identifier);
}

// The in-memory part shared by the withdrawal and the whole-PC expiry; answers the account's
// permission folder and id when the file should be touched.
std::optional<std::pair<fs::path, std::string>> clear_in_force(const State& state,
                                                               const PostCancelNotice& post_cancel) {
  state.grant->set(std::nullopt);
  stop_and_cancel_session(state, post_cancel);
  state.authorised_folder->set(std::nullopt);
  std::string account = state.account_id->get();
  if (account.empty()) return std::nullopt;
  auto folder = permission_folder();
  if (!folder) return std::nullopt;
  return std::pair{*folder, account};
}

}  // namespace

std::chrono::seconds whole_pc_idle_duration(std::uint32_t minutes) {
  if (minutes == 0) return std::chrono::seconds(kUntilStoppedSeconds);
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint32_t>(minutes, 10080)) * 60);
}

std::expected<fs::path, std::string> backups_dir_path() {
  auto local = platform::local_data_dir(build_settings().app_identifier);
  if (!local) return std::unexpected(local.error());
  return *local / "sauvegardes";
}

std::expected<fs::path, std::string> ensure_backups_dir(const AppHandlePtr&) {
  auto path = backups_dir_path();
  if (!path) return path;
  fs::path dir = std::move(*path);
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return std::unexpected(system_error_text(error));
  return dir;
}

MissionEnvironment system_mission_environment(AppHandlePtr app) {
  MissionEnvironment env;
  env.backups_dir = [] { return ensure_backups_dir(nullptr); };
  env.revalidate_windows = [app](const std::vector<Json>& windows, const State& state) {
    return revalidate_window_grants(windows, app, state);
  };
  env.steady_now = [] { return SteadyClock::now(); };
  env.unix_seconds = &system_unix_seconds;
  env.new_id = &new_uuid_v4;
  return env;
}

std::string mission_meta_text(std::string_view account_id, std::int64_t at, std::string_view mission_id, bool poste,
                              std::string_view root) {
  Json meta = Json::object();
  meta["accountId"] = std::string(account_id);
  meta["at"] = at < 0 ? 0 : at;
  meta["mission"] = std::string(mission_id);
  meta["perimetre"] = poste ? "poste" : "dossier";
  meta["root"] = std::string(root);
  return to_json_text(meta);
}

std::expected<Json, std::string> start_mission(const AppHandlePtr& app, const State& state, Grant grant) {
  return start_mission(system_mission_environment(app), state, std::move(grant));
}

std::expected<Json, std::string> start_mission(const MissionEnvironment& env, const State& state, Grant grant) {
  // 1-3: signed in, nothing running, a folder in force.
  if (!state.signed_in->get() || state.account_id->get().empty())
    return std::unexpected(std::string(kNotConnectedText));
  if (state.session_id->get().has_value() || state.current_mission->get().has_value())
    return std::unexpected(std::string(kStopMissionFirstText));
  std::optional<fs::path> root = state.authorised_folder->get();
  if (!root) return std::unexpected(std::string(kChooseFolderText));
  // 4: the deployment target.
  if (grant.deploy) {
    if (!grant.deploy_target) return std::unexpected(std::string(kDeployTargetRequiredText));
    if (auto refused = check_ssh_settings(*grant.deploy_target)) return std::unexpected(*refused);
  }
  // 5-7: the schedule, the size of the grant, exact https origins.
  Availability availability = state.availability->get();
  if (grant.origins.size() > kMaxOrigins || grant.windows.size() > kMaxWindows)
    return std::unexpected(std::string(kScopeTooWideText));
  std::vector<std::string> origins;
  for (const std::string& text : grant.origins) {
    auto url = parse_url(text);
    if (!url) return std::unexpected(url.error());
    if (url->scheme != "https" || !url->username.empty() || !url->password.empty() || url->path != "/" ||
        url->query || !url->host || url->host->empty())
      return std::unexpected(std::string(kExactOriginsText));
    origins.push_back(url->origin_ascii());  // 12: "https://host" and ":port" unless 443
  }
  // 8-9: the granted windows, at least one capability.
  auto windows = env.revalidate_windows(grant.windows, state);
  if (!windows) return std::unexpected(windows.error());
  if (!grant.files && !grant.documents && !grant.browser && !grant.browser_mcp && !grant.terminal && windows->empty())
    return std::unexpected(std::string(kChooseCapabilityText));
  // 10-11
  bool terminal_auto = grant.terminal && grant.terminal_auto;
  bool poste = grant.perimetre == Perimetre::poste;
  bool whole_pc = grant.tout && grant.files && grant.documents && grant.browser && grant.browser_mcp &&
                  grant.terminal && grant.terminal_auto && poste;
  std::chrono::seconds idle = whole_pc ? whole_pc_idle_duration(state.whole_pc_minutes->get())
                                       : std::chrono::seconds(static_cast<std::int64_t>(availability.idleMinutes) * 60);
  // 13-15: the id, the mission folder and its meta file.
  std::string id = env.new_id();
  auto backups = env.backups_dir();
  if (!backups) return std::unexpected(backups.error());
  fs::path folder = *backups / id;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(system_error_text(error));
  std::string root_text = root->string();
  if (!is_valid_utf8(root_text)) return std::unexpected(std::string("Dossier illisible (nom non Unicode)"));
  std::string meta = mission_meta_text(state.account_id->get(), env.unix_seconds(), id, poste, root_text);
  if (auto written = platform::write_file_atomically(folder / "meta.json", meta); !written)
    return std::unexpected(written.error());
  // 16-17
  state.pc_command_count->set(0);
  state.active_ms->set(0);
  Mission mission;
  mission.id = id;
  mission.root = *root;
  mission.folder = folder;
  mission.origins = std::move(origins);
  mission.availability = availability;
  mission.deploy_target = grant.deploy_target;
  mission.windows = std::move(*windows);
  mission.deadline = env.steady_now() + idle;
  mission.idle_duration = idle;
  mission.files = grant.files;
  mission.documents = grant.documents;
  mission.browser = grant.browser;
  mission.browser_mcp = grant.browser_mcp;
  mission.deploy = grant.deploy;
  mission.terminal = grant.terminal;
  mission.terminal_auto = terminal_auto;
  mission.poste = poste;
  mission.whole_pc_duration = whole_pc;
  state.current_mission->set(std::move(mission));
  // 18
  Json result = Json::object();
  result["idleMinutes"] = state.availability->get().idleMinutes;
  result["mission"] = id;
  result["perimetre"] = poste ? "poste" : "dossier";
  return result;
}

void stop_everything(const State& state) {
  state.current_mission->set(std::nullopt);
  state.pc_command_count->set(0);
  state.terminal_approval->set(std::nullopt);
  state.jobs->with([](std::vector<JobHandle>& jobs) {
    for (const JobHandle& job : jobs)
      if (job) job->terminate();
    jobs.clear();
  });
  state.background_commands->with([](std::map<std::string, RunningCommand>& commands) { commands.clear(); });
}

void stop_and_cancel_session(const State& state, const PostCancelNotice& post_cancel) {
  stop_everything(state);
  std::optional<std::string> session = state.session_id->exchange(std::nullopt);
  if (session && post_cancel) post_cancel(state, *session);
}

std::expected<void, std::string> withdraw_permissions_and_stop(const AppHandlePtr&, const State& state,
                                                               const PostCancelNotice& post_cancel) {
  auto target = clear_in_force(state, post_cancel);
  if (!target) return {};
  auto written = update_autorisations(target->first, target->second, [](std::vector<Autorisation>& records) {
    records.clear();
    return true;
  });
  if (!written) return std::unexpected(written.error());
  return {};
}

void expire_whole_pc_grant(const AppHandlePtr&, const State& state, const PostCancelNotice& post_cancel) {
  auto target = clear_in_force(state, post_cancel);
  if (!target) return;
  (void)update_autorisations(target->first, target->second, [](std::vector<Autorisation>& records) {
    std::erase_if(records, [](const Autorisation& record) { return record.tout; });
    return true;
  });
}

void availability_turn(const State& state, const AppHandleSlot& app_slot, SteadyClock::time_point now,
                       const std::function<bool(const Availability&)>& available_now,
                       const PostCancelNotice& post_cancel) {
  bool stop = state.current_mission->with([&](const std::optional<Mission>& mission) {
    if (!mission) return false;
    return now >= mission->deadline || !available_now(mission->availability);
  });
  bool expired = state.current_mission->with([&](const std::optional<Mission>& mission) {
    return mission && mission->whole_pc_duration && now >= mission->deadline;
  });
  if (expired) {
    std::optional<AppHandlePtr> app = app_slot ? app_slot->get() : std::nullopt;
    if (app) expire_whole_pc_grant(*app, state, post_cancel);
  }
  if (stop) stop_and_cancel_session(state, post_cancel);
}

void watch_availability(State state, AppHandleSlot app_slot, PostCancelNotice post_cancel, LoopPause pause) {
  if (!pause)
    pause = [&state] {
      // A turn without a mission does nothing: rather than wake every second, wait for one to start.
      state.current_mission->wait_until([](const std::optional<Mission>& mission) { return mission.has_value(); });
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return true;
    };
  run_loop("schedule watcher", pause, [&] {
    availability_turn(state, app_slot, SteadyClock::now(), [](const Availability& a) { return is_available_now(a); },
                      post_cancel);
    return true;
  });
}

}  // namespace talvo
