#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/autorisations.hpp"
#include "core/state.hpp"
#include "util/json.hpp"
#include "util/loop.hpp"

namespace talvo {

// How a stop tells the service that the session it held is cancelled: the link's cancel notice
// (`post_cancel_notice`) in the program. Any failure is its own to drop.
using PostCancelNotice = std::function<void(const State& state, std::string_view session_id)>;

// Error texts of a mission start.
inline constexpr std::string_view kNotConnectedText = "Connectez le compagnon avant de confirmer la mission";
inline constexpr std::string_view kStopMissionFirstText = "Arrêter la mission avant de changer les permissions";
inline constexpr std::string_view kChooseFolderText = "Choisir un dossier";
inline constexpr std::string_view kDeployTargetRequiredText = "Cible de déploiement requise";
inline constexpr std::string_view kScopeTooWideText = "Périmètre trop large";
inline constexpr std::string_view kExactOriginsText = "Origines HTTPS exactes requises";
inline constexpr std::string_view kChooseCapabilityText = "Choisir au moins une capacité";

// The inactivity duration of a whole-PC mission: a hundred years of 365 days for 0 (until stopped),
// otherwise min(minutes, 10080) minutes.
std::chrono::seconds whole_pc_idle_duration(std::uint32_t minutes);

// What a mission start reads of the world besides `State`; tests replace each piece.
struct MissionEnvironment {
  // The folder "sauvegardes" (created when missing), or the error text.
  std::function<std::expected<std::filesystem::path, std::string>()> backups_dir;
  // Confirms the granted windows and answers them by process id, or the error text.
  std::function<std::expected<std::map<std::uint32_t, WindowGrant>, std::string>(const std::vector<Json>&,
                                                                                 const State&)>
      revalidate_windows;
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // Whole seconds since 1970 (wall clock).
  std::function<std::int64_t()> unix_seconds;
  std::function<std::string()> new_id;
};

// The program's own: the local data folder, the system clocks, a random UUID, and the windows
// confirmed by the UI-automation helper found through `app` (an empty window list needs none).
MissionEnvironment system_mission_environment(AppHandlePtr app = nullptr);

// The "sauvegardes" folder in the application's local data folder, created with its parents.
std::expected<std::filesystem::path, std::string> ensure_backups_dir(const AppHandlePtr& app);
// Where that folder is, whether or not it exists yet.
std::expected<std::filesystem::path, std::string> backups_dir_path();

// The exact bytes of "meta.json".
std::string mission_meta_text(std::string_view account_id, std::int64_t at, std::string_view mission_id,
                              bool poste, std::string_view root);

// Validates `grant` and installs the mission; {"idleMinutes", "mission", "perimetre"} or the refusal.
std::expected<Json, std::string> start_mission(const AppHandlePtr& app, const State& state, Grant grant);
std::expected<Json, std::string> start_mission(const MissionEnvironment& env, const State& state, Grant grant);

// Ends the mission, the terminal counter and approval, every job and every background command.
void stop_everything(const State& state);

// `stop_everything`, then the held service session (if any) is taken and its cancel posted once
// through `post_cancel`.
void stop_and_cancel_session(const State& state, const PostCancelNotice& post_cancel);

// The menu's withdrawal: clears the permission in force, stops with cancel, clears the folder in
// force and empties the account's permission file. The in-memory part is always cleared; the error
// is the system's text when the emptied list could not be written.
std::expected<void, std::string> withdraw_permissions_and_stop(const AppHandlePtr& app, const State& state,
                                                               const PostCancelNotice& post_cancel);

// When a whole-PC mission outlives its deadline: the in-memory part of the withdrawal, then every
// whole-PC record is removed from the account's file. Errors are not reported.
void expire_whole_pc_grant(const AppHandlePtr& app, const State& state, const PostCancelNotice& post_cancel);

// One turn of the availability watcher: ends a mission whose deadline has passed or whose schedule
// says no, and expires a whole-PC grant whose mission ran out.
void availability_turn(const State& state, const AppHandleSlot& app_slot, std::chrono::steady_clock::time_point now,
                       const std::function<bool(const Availability&)>& available_now,
                       const PostCancelNotice& post_cancel);

// The watcher's thread body: while a mission runs, one turn a second, forever (`pause`, when given,
// paces it instead). A turn that fails is reported on standard error and the next one runs.
void watch_availability(State state, AppHandleSlot app_slot, PostCancelNotice post_cancel, LoopPause pause = {});

}  // namespace talvo
