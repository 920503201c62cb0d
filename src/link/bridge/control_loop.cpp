#include "link/bridge/control_loop.hpp"

#include <algorithm>

#include "config/build_settings.hpp"
#include "link/bridge/config_commands.hpp"
#include "link/bridge/service_api.hpp"
#include "operations/journals.hpp"
#include "operations/missions.hpp"
#include "util/utf8.hpp"

namespace talvo {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool mission_in_progress(const State& state) { return state.session_id->get().has_value(); }

bool is_stale_grant(const ServiceTask& task, const Mission& mission, std::chrono::steady_clock::time_point now) {
  if (!task.grant_id || *task.grant_id != mission.id) return true;
  return now >= mission.deadline;
}

std::string folder_label_of(const State& state) {
  std::optional<fs::path> folder = state.authorised_folder->get();
  if (!folder) return {};
  std::string text = folder->string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path name = fs::path(text).filename();
  if (name.empty() || name == "." || name == "..") return {};
  return utf8_lossy(name.string());
}

ControlLoop::ControlLoop(AppHandlePtr app, State state, ControlLoopHooks hooks, TimePoint start)
    : app_(std::move(app)), state_(std::move(state)), hooks_(std::move(hooks)), last_contact_(start), last_tick_(start) {
  if (!hooks_.start_mission)
    hooks_.start_mission = [](const AppHandlePtr& app, const State& state, Grant grant) {
      return start_mission(app, state, std::move(grant));
    };
  if (!hooks_.stop_and_cancel_session)
    hooks_.stop_and_cancel_session = [](const State& state) { stop_and_cancel_session(state, &post_cancel_notice); };
  if (!hooks_.available_now) hooks_.available_now = [](const Availability& a) { return is_available_now(a); };
  if (!hooks_.now) hooks_.now = [] { return std::chrono::steady_clock::now(); };
  if (!hooks_.handle_config_command)
    hooks_.handle_config_command = [](const AppHandlePtr& app, const State& state, const ConfigCommand& command) {
      return handle_config_command(app, state, command).value_or(std::string());
    };
  if (!hooks_.list_journals)
    hooks_.list_journals = [cache = std::make_shared<JournalCache>()](const AppHandlePtr& app, const State& state) {
      return list_pending_journals_text(app, state, *cache).value_or(std::string("[]"));
    };
}

void ControlLoop::turn(TimePoint now) {
  // Gate: nothing accrues while signed out.
  if (!state_.signed_in->get() || !state_.control_enabled->get()) {
    last_contact_ = now;
    last_tick_ = now;
    return;
  }
  // Silence rule: more than 15 s without an answer ends a held mission.
  auto silence = now - last_contact_;
  if (silence > 15s && state_.current_mission->get().has_value()) hooks_.stop_and_cancel_session(state_);

  Availability availability = state_.availability->get();
  bool available = hooks_.available_now(availability);

  // Automatic start from the grant in force.
  if (available && !state_.current_mission->get().has_value() && silence < 15s) {
    if (std::optional<Grant> grant = state_.grant->get()) (void)hooks_.start_mission(app_, state_, *grant);
  }

  // Time step.
  auto step = now - last_tick_;
  std::uint64_t elapsed_ms =
      step.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
  last_tick_ = now;

  // The running mission as the status shows it.
  std::optional<StatusMission> shown = state_.current_mission->with([&](const std::optional<Mission>& mission) {
    std::optional<StatusMission> result;
    if (!mission || now >= mission->deadline) return result;
    StatusMission m;
    m.grant_id = mission->id;
    m.origins = mission->origins;
    m.files = mission->files;
    m.documents = mission->documents;
    m.browser = mission->browser;
    m.browser_mcp = mission->browser_mcp;
    m.terminal = mission->terminal;
    m.terminal_auto = mission->terminal_auto;
    m.poste = mission->poste;
    result = std::move(m);
    return result;
  });
  std::string grant_id = shown ? shown->grant_id : std::string();

  ControlStatus status;
  status.terminal_commands = state_.pc_command_count->get();
  status.schedule = grant_id.empty() && state_.grant->get().has_value() && !available;
  status.folder_label = folder_label_of(state_);
  status.journals_text = hooks_.list_journals(app_, state_);
  std::string account = state_.account_id->get();
  if (!permission_folder_)
    if (auto found = autorisations_dir(build_settings().app_identifier)) permission_folder_ = std::move(*found);
  if (permission_folder_ && !account.empty()) {
    if (permission_file_.empty() || permission_account_ != account) {
      permission_file_ = autorisations_file_path(*permission_folder_, account);
      permission_account_ = account;
    }
    for (const Autorisation& record : read_autorisations_file(permission_file_))
      status.autorisations.push_back(autorisation_summary(record));
  }
  status.connection_id = state_.connection_id;
  status.mission = std::move(shown);
  status.ack_id = ack_id_;
  if (!pending_error_.empty()) status.error = pending_error_;
  status.availability = state_.availability->get();

  std::optional<Json> answer = post_control_status(state_, status);
  if (!answer) return;
  // The post may have taken up to its time-out: contact, the deadline and staleness date from the answer.
  const TimePoint answered = std::max(now, hooks_.now());
  last_contact_ = answered;
  handle_answer(*answer, answered, elapsed_ms, grant_id, availability.activeMinutes);
}

std::string ControlLoop::run_config_command(const ConfigCommand& command) {
  try {
    return hooks_.handle_config_command(app_, state_, command);
  } catch (const std::bad_alloc&) {
    return std::string(kConfigCommandOutOfMemory);
  } catch (...) {
    return std::string(kConfigCommandFailed);
  }
}

void ControlLoop::handle_answer(const Json& answer, TimePoint now, std::uint64_t elapsed_ms,
                                const std::string& grant_id, std::uint32_t active_minutes) {
  ControlReply reply = read_control_reply(answer);
  const ServiceTask* task = reply.task ? &*reply.task : nullptr;
  bool running = task && task->status == "running";

  // Active time and the inactivity deadline.
  if (running && task->grant_id == grant_id) {
    std::uint64_t total = state_.active_ms->with([&](std::uint64_t& active) { return active += elapsed_ms; });
    if (active_minutes != 0 && total >= static_cast<std::uint64_t>(active_minutes) * 60'000) {
      state_.grant->set(std::nullopt);
      hooks_.stop_and_cancel_session(state_);
      ack_id_.clear();
      pending_error_.clear();
      return;
    }
  }
  if (running && task->grant_id == grant_id) {
    state_.current_mission->with([&](std::optional<Mission>& mission) {
      if (mission && now < mission->deadline) mission->deadline = now + mission->idle_duration;
    });
  }

  // A configuration command is the whole of this answer.
  if (reply.command) {
    // Acknowledged with what the command came to, once it is done: a command that fails in any way
    // is never acknowledged as done.
    std::string failure = run_config_command(*reply.command);
    ack_id_ = reply.command->id;
    pending_error_ = std::move(failure);
    // The command may have waited for the user in a dialog: that wait is not silence.
    last_contact_ = std::max(now, hooks_.now());
    return;
  }

  if (task && task->session_id) {
    const std::string& session = *task->session_id;
    if (!running) {
      bool ours = state_.current_mission->with([&](const std::optional<Mission>& mission) {
        return mission && task->grant_id && mission->id == *task->grant_id;
      });
      state_.session_id->with([&](std::optional<std::string>& held) {
        if (ours || held == session) held.reset();
      });
    } else {
      std::optional<Mission> mission = state_.current_mission->get();
      if (mission && !is_stale_grant(*task, *mission, now)) {
        if (session != known_session_) {
          known_session_ = session;
          seen_requests_.clear();
        }
        state_.session_id->set(session);
        if (task->request && !seen_requests_.contains(task->request->request_id)) {
          seen_requests_.insert(task->request->request_id);
          if (hooks_.start_request) {
            RequestJob job{app_, clone_state(state_), Operation{grant_id, task->request->action, task->request->args},
                           session, task->request->request_id};
            hooks_.start_request(std::move(job));
          }
        }
      }
    }
  } else if (state_.session_id->get().has_value()) {
    hooks_.stop_and_cancel_session(state_);
  }
  ack_id_.clear();
  pending_error_.clear();
}

void run_control_loop(AppHandlePtr app, State state, ControlLoopHooks hooks) {
  LoopPause pause = hooks.pause ? std::move(hooks.pause) : sleeping_pause(1s);
  ControlLoop loop(std::move(app), std::move(state), std::move(hooks), std::chrono::steady_clock::now());
  run_loop("control loop", pause, [&loop] {
    loop.turn(std::chrono::steady_clock::now());
    return true;
  });
}

}  // namespace talvo
