#include "operations/executor.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "core/availability.hpp"
#include "operations/node_worker.hpp"
#include "operations/policy/operation_check.hpp"
#include "operations/policy/paths.hpp"
#include "operations/policy/prompts.hpp"
#include "operations/terminal/args.hpp"
#include "operations/terminal/background.hpp"
#include "operations/terminal/foreground.hpp"
#include "operations/terminal/terminal_log.hpp"
#include "operations/window_grant.hpp"

namespace talvo {

namespace {

constexpr std::string_view kTitle = "Talvo Desktop — confirmation";
constexpr std::string_view kMissionParagraph =
    "\n\n« Pour cette mission » autorise aussi les prochaines commandes de cette mission, dans le dossier déjà "
    "autorisé. Les commandes destructrices resteront demandées. Le choix prend fin avec la mission et n'est pas "
    "mémorisé pour les suivantes.";
constexpr std::string_view kThisCommand = "Cette commande";
constexpr std::string_view kForThisMission = "Pour cette mission";
constexpr std::string_view kRefuse = "Refuser";

constexpr std::string_view kDisabled = "Desktop désactivé";
constexpr std::string_view kStopped = "Mission arrêtée";
constexpr std::string_view kChanged = "Mission changée pendant la confirmation";
constexpr std::string_view kRefusedByUser = "Refusé par l'utilisateur : rien n'a été fait.";

constexpr std::uint64_t kMaxWaitMs = 15000;
constexpr std::uint64_t kMaxProcessId = std::numeric_limits<std::uint32_t>::max();

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

enum class Branch { Document, Terminal, Window, NodeWorker };

Branch branch_of(std::string_view action) {
  if (action == "files.open") return Branch::Document;
  if (action.starts_with("terminal.")) return Branch::Terminal;
  if (action.starts_with("ui.")) return Branch::Window;
  return Branch::NodeWorker;
}

bool branch_available(Branch branch, const ExecutorPorts& ports) {
  switch (branch) {
    case Branch::Document: return static_cast<bool>(ports.grant_explorer_window);
    case Branch::Terminal: return true;
    case Branch::Window: return static_cast<bool>(ports.call_uia_helper);
    case Branch::NodeWorker: return static_cast<bool>(ports.run_in_node_worker);
  }
  return false;
}

// The live mission, checked again: none, or its refusal, or nothing when the operation may go on.
std::optional<std::string> recheck_live(const ExecutorPorts& ports, State& state, const Operation& operation) {
  return state.current_mission->with([&](const std::optional<Mission>& live) -> std::optional<std::string> {
    if (!live) return std::string(kStopped);
    return check_operation(ports.check, *live, operation);
  });
}

// The user's answer to the confirmation: none when accepted, else the answer's text.
std::optional<std::string> confirm(const ExecutorPorts& ports, State& state, const Mission& copy,
                                   const Operation& operation, std::string prompt,
                                   const std::optional<std::string>& session_copy) {
  bool accepted = false;
  if (is_mission_approvable_command(ports.check, copy, operation)) {
    prompt += kMissionParagraph;
    const std::vector<std::string> buttons{std::string(kThisCommand), std::string(kForThisMission),
                                           std::string(kRefuse)};
    const auto answer = ports.dialogs ? ports.dialogs->ask_choice(MessageLevel::Warning, std::string(kTitle), prompt, buttons)
                                      : std::nullopt;
    if (answer == kForThisMission) {
      // The mission, its service session and the approval, taken in that order.
      auto mission_guard = state.current_mission->lock();
      const std::optional<Mission>& live = state.current_mission->unsafe_value();
      if (auto refusal = check_operation_in_mission(ports.check, live, operation)) return refusal;
      auto session_guard = state.session_id->lock();
      const std::optional<std::string>& session = state.session_id->unsafe_value();
      if (!session && !session_copy) return std::string(kStopped);
      if (!session || !session_copy || *session != *session_copy) return std::string(kChanged);
      auto approval_guard = state.terminal_approval->lock();
      state.terminal_approval->unsafe_value() = TerminalApproval{copy.id, *session};
      accepted = true;
    } else {
      accepted = answer == kThisCommand;
    }
  } else if (ports.dialogs) {
    accepted = ports.dialogs->ask_yes_no(MessageLevel::Warning, std::string(kTitle), prompt);
  }
  if (!accepted) return std::string(kRefusedByUser);
  return recheck_live(ports, state, operation);
}

OperationResult run_terminal(const ExecutorPorts& ports, State& state, const Mission& copy, const Operation& operation) {
  const Json& args = operation.args;
  const std::string& action = operation.action;
  if (action == "terminal.run" || action == "terminal.start") {
    auto parsed = parse_terminal_run_args(args);
    if (!parsed) return fail(parsed.error());
    const std::string cwd_text = json_string_member(args, "cwd").value_or(".");
    auto folder = check_work_folder(ports.check.paths, copy.root.string(), cwd_text, copy.poste);
    if (!folder) return fail(folder.error());
    if (!ports.check.paths.fs.is_directory(*folder)) return fail("Dossier de travail introuvable : " + cwd_text);
    if (copy.poste) {
      const bool over = state.pc_command_count->with([](std::uint32_t& count) {
        if (count >= kTerminalLimit) return true;
        ++count;
        return false;
      });
      if (over) {
        return fail("Limite de " + std::to_string(kTerminalLimit) +
                    " commandes PC atteinte pour cette mission : arrêtez-la et en relancer une nouvelle si le travail "
                    "continue.");
      }
    }
    OperationResult result;
    if (action == "terminal.run") {
      Locked<std::optional<JobHandle>> foreground_job;
      result = run_foreground_command(*folder, cwd_text, parsed->command, parsed->shell, parsed->timeout_secs,
                                      [&](JobHandle job) { register_foreground_job(state, foreground_job, std::move(job)); });
    } else {
      result = run_background_command(*state.background_commands, copy.id, *folder, cwd_text, parsed->command,
                                      parsed->shell, terminal_wait_ms(args, 3000),
                                      [&](JobHandle job) { register_background_job(state, std::move(job)); });
    }
    append_terminal_log(copy.folder, parsed->command, *folder, result);
    return result;
  }
  if (action == "terminal.read") {
    auto id = parse_background_id(args);
    if (!id) return fail(id.error());
    return background_command_status(*state.background_commands, copy.id, *id, terminal_wait_ms(args, 1000));
  }
  if (action == "terminal.stop") {
    auto id = parse_background_id(args);
    if (!id) return fail(id.error());
    return stop_background_command(*state.background_commands, copy.id, *id);
  }
  return fail("Action terminal inconnue");
}

OperationResult run_window(const ExecutorPorts& ports, AppHandlePtr app, State& state, const Mission& copy,
                           const Operation& operation) {
  const Json* pid_value = json_member(operation.args, "pid");
  const auto pid = pid_value ? json_as_u64(*pid_value) : std::nullopt;
  // A process id is 32 bits wide: a larger number names no process (and is never cut down to one).
  if (!pid || *pid > kMaxProcessId) return fail("PID requis");
  Json request = operation.args.is_object() ? operation.args : Json::object();
  request["op"] = operation.action.substr(3);
  request["mission"] = copy.id;
  auto grant = copy.windows.find(static_cast<std::uint32_t>(*pid));
  if (grant == copy.windows.end()) return fail("Application non autorisée");
  for (const char* key : {"exe", "started", "handle"}) {
    const Json* member = json_member(grant->second, key);
    request[key] = member ? *member : Json(nullptr);
  }
  return ports.call_uia_helper(std::move(app), state, request);
}

OperationResult run_document(const ExecutorPorts& ports, AppHandlePtr app, State& state, const Mission& copy,
                             const Operation& operation) {
  auto path = json_string_member(operation.args, "path");
  if (!path) return fail("path requis");
  auto full = check_relative_path(ports.check.paths, copy.root.string(), *path);
  if (!full) return fail(full.error());
  std::error_code error;
  const auto status = std::filesystem::status(*full, error);
  if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return fail("Document introuvable");

  auto window = ports.grant_explorer_window(*full, std::move(app), state, operation);
  if (!window) return fail(window.error());
  if (!*window) {
    return Json{{"ok", true},
                {"result",
                 {{"launchRequested", true},
                  {"note",
                   "Ouverture demandée à Windows ; fenêtre non vérifiée et aucun contrôle de l'application accordé. "
                   "Ne pas relancer l'ouverture par PowerShell. La recette visuelle reste non vérifiée."},
                  {"opened", *path},
                  {"uiAuthorized", false},
                  {"verified", false}}}};
  }
  const Json& object = **window;
  const Json* pid_value = json_member(object, "pid");
  const auto pid = pid_value ? json_as_u64(*pid_value) : std::nullopt;
  if (!pid || *pid > kMaxProcessId) return fail("PID absent");
  const bool stored = state.current_mission->with([&](std::optional<Mission>& live) {
    if (!live || live->id != copy.id) return false;
    live->windows.insert_or_assign(static_cast<std::uint32_t>(*pid), object);
    return true;
  });
  if (!stored) return fail(kStopped);
  const Json* title = json_member(object, "title");
  return Json{{"ok", true},
              {"result", {{"opened", *path}, {"pid", *pid}, {"title", title ? *title : Json(nullptr)}, {"verified", true}}}};
}

}  // namespace

std::uint64_t terminal_wait_ms(const Json& args, std::uint64_t fallback) {
  const Json* value = json_member(args, "waitMs");
  auto ms = value ? json_as_u64(*value) : std::nullopt;
  return ms ? std::min(*ms, kMaxWaitMs) : fallback;
}

void register_foreground_job(State& state, Locked<std::optional<JobHandle>>& slot, JobHandle job) {
  if (job) {
    state.jobs->with([&](std::vector<JobHandle>& jobs) { jobs.push_back(job); });
    slot.set(std::move(job));
    return;
  }
  auto guard = slot.lock();
  std::optional<JobHandle> taken = std::exchange(slot.unsafe_value(), std::nullopt);
  if (taken && *taken) {
    const platform::Job* same = taken->get();
    state.jobs->with([same](std::vector<JobHandle>& jobs) {
      std::erase_if(jobs, [same](const JobHandle& listed) { return listed.get() == same; });
    });
  }
}

void register_background_job(State& state, JobHandle job) {
  state.jobs->with([&](std::vector<JobHandle>& jobs) { jobs.push_back(std::move(job)); });
}

ExecutorPorts program_executor_ports() {
  ExecutorPorts ports{platform::gtk_dialogs(),
                      CheckContext{system_path_context(), {}, [](const Availability& a) { return is_available_now(a); }},
                      {},
                      {},
                      {}};
  ports.run_in_node_worker = [check = ports.check](AppHandlePtr app, State state, const Mission& mission,
                                                   const Operation& operation) {
    return run_in_node_worker(app, state, mission, operation, NodeWorkerSettings{check});
  };
  use_window_helper(ports, platform::system_url_opener());
  return ports;
}

std::expected<Json, std::string> execute_operation(AppHandlePtr app, State state, const Operation& operation) {
  // Never destroyed: request threads may still run while the program exits.
  static const ExecutorPorts& ports = *new ExecutorPorts(program_executor_ports());
  return execute_operation(std::move(app), std::move(state), operation, ports);
}

std::expected<Json, std::string> execute_operation(AppHandlePtr app, State state, const Operation& operation,
                                                   const ExecutorPorts& ports) {
  std::optional<Mission> mission = state.current_mission->get();
  if (!mission) return fail(kDisabled);
  Mission& copy = *mission;
  if (auto refusal = check_operation(ports.check, copy, operation)) return fail(*refusal);

  // An operation whose helper is not part of this program is refused before the user is asked.
  const Branch branch = branch_of(operation.action);
  if (!branch_available(branch, ports)) return fail(kOperationUnavailable);

  const std::optional<std::string> session_copy = state.session_id->get();
  const bool approved = state.terminal_approval->with([&](const std::optional<TerminalApproval>& approval) {
    return approval && approval->mission_id == copy.id && session_copy && !approval->session_id.empty() &&
           approval->session_id == *session_copy;
  });
  if (approved) copy.terminal_auto = true;

  if (auto prompt = confirmation_text(ports.check.paths, copy, operation)) {
    if (auto refusal = confirm(ports, state, copy, operation, std::move(*prompt), session_copy)) return fail(*refusal);
  }

  OperationResult result;
  switch (branch) {
    case Branch::Document: result = run_document(ports, app, state, copy, operation); break;
    case Branch::Terminal: result = run_terminal(ports, state, copy, operation); break;
    case Branch::Window: result = run_window(ports, app, state, copy, operation); break;
    case Branch::NodeWorker: result = ports.run_in_node_worker(app, state, copy, operation); break;
  }
  if (!result) return result;

  // The mission must still be the one the operation ran for; a helper's own failure becomes the error.
  if (auto refusal = recheck_live(ports, state, operation)) return fail(*refusal);
  const Json& value = *result;
  if (value.is_object()) {
    const Json* ok = json_member(value, "ok");
    if (ok && ok->is_boolean() && !ok->get<bool>()) {
      const Json* error = json_member(value, "error");
      return fail(error && error->is_string() ? error->get<std::string>() : std::string("Échec local"));
    }
  }
  return result;
}

}  // namespace talvo
