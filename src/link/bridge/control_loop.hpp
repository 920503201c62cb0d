#pragma once

// link/bridge/: the exchange with the service: its API and messages, the control loop, the request
// runner and the capabilities heartbeat.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/app_handle.hpp"
#include "core/state.hpp"
#include "link/bridge/messages.hpp"
#include "link/bridge/request_runner.hpp"
#include "util/json.hpp"
#include "util/loop.hpp"

namespace talvo {

// The error a configuration command is acknowledged with when it failed without a text of its own.
inline constexpr std::string_view kConfigCommandFailed = "Erreur interne : la commande n’a pas abouti";
inline constexpr std::string_view kConfigCommandOutOfMemory = "Mémoire insuffisante : la commande n’a pas abouti";

// True while a service session id is held.
bool mission_in_progress(const State& state);

// True when the task's grant id is not a text, is not the mission's id, or the mission's deadline has
// passed at `now`.
bool is_stale_grant(const ServiceTask& task, const Mission& mission, std::chrono::steady_clock::time_point now);

// What the loop hands work to; empty entries fall back to the program's own (see each).
struct ControlLoopHooks {
  // Starts one request thread. Empty: the request is not run.
  std::function<void(RequestJob)> start_request;
  // Runs a configuration command; its error text, empty on success. Empty: the program's handler.
  std::function<std::string(const AppHandlePtr&, const State&, const ConfigCommand&)> handle_config_command;
  // The "missions" list of the journal listing for the signed-in account, as JSON text ("[]" when the
  // listing fails). Empty: the program's listing, which reads again only the journals that changed
  // since the previous status.
  std::function<std::string(const AppHandlePtr&, const State&)> list_journals;
  // Empty: the real mission start, stop with cancel and schedule evaluation.
  std::function<std::expected<Json, std::string>(const AppHandlePtr&, const State&, Grant)> start_mission;
  std::function<void(const State&)> stop_and_cancel_session;
  std::function<bool(const Availability&)> available_now;
  // The monotonic clock read once a status is answered and after a configuration command. Empty: the
  // steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // What the thread body does before each turn. Empty: it sleeps a second, forever.
  LoopPause pause;
};

// The companion's loop with the service: one `turn` a second.
class ControlLoop {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ControlLoop(AppHandlePtr app, State state, ControlLoopHooks hooks, TimePoint start);

  // One turn at `now`: gate, silence rule, automatic start, status post and the answer.
  void turn(TimePoint now);

 private:
  // The command's error text, empty on success; what it throws becomes an error too.
  std::string run_config_command(const ConfigCommand& command);
  void handle_answer(const Json& answer, TimePoint now, std::uint64_t elapsed_ms, const std::string& grant_id,
                     std::uint32_t active_minutes);

  AppHandlePtr app_;
  State state_;
  ControlLoopHooks hooks_;
  TimePoint last_contact_;
  TimePoint last_tick_;
  std::string ack_id_;
  std::string pending_error_;
  std::string known_session_;
  std::set<std::string> seen_requests_;
  // Where the permission files are: found once, as the folders do not move while the program runs (the
  // file itself is read afresh for every status).
  std::optional<std::filesystem::path> permission_folder_;
  // The signed-in account's permission file in that folder, for the account it was made for.
  std::string permission_account_;
  std::filesystem::path permission_file_;
};

// The loop's thread body with the program's hooks: a turn every second, forever. A turn that fails is
// reported on standard error and the next one runs.
void run_control_loop(AppHandlePtr app, State state, ControlLoopHooks hooks);

// The folder label sent in statuses and heartbeats: the last component of the folder in force.
std::string folder_label_of(const State& state);

}  // namespace talvo
