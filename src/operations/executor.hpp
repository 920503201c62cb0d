#pragma once

// operations/: what the agent does on this PC: the executor, missions, and the policy/ and terminal/
// modules.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "core/state.hpp"
#include "core/mission.hpp"
#include "operations/operation.hpp"
#include "operations/policy/context.hpp"
#include "platform/dialogs.hpp"
#include "util/json.hpp"

namespace talvo {

using OperationResult = std::expected<Json, std::string>;

// The terminal commands a whole-PC mission may run ("terminal.run" and "terminal.start" counted).
inline constexpr std::uint32_t kTerminalLimit = 200;

// The answer to an operation whose client is not part of this program yet.
inline constexpr std::string_view kOperationUnavailable = "Opération indisponible sur ce PC pour le moment";

// What the executor works with besides `State`: the dialogs, what the checks read, and the clients of
// the outside helpers. An empty client makes its operations unavailable.
struct ExecutorPorts {
  std::shared_ptr<Dialogs> dialogs;
  CheckContext check;
  // Every operation that is not "files.open", "terminal.*" or "ui.*".
  std::function<OperationResult(AppHandlePtr, State, const Mission&, const Operation&)> run_in_node_worker;
  // "ui.*": the helper request built from the arguments and the grant.
  std::function<OperationResult(AppHandlePtr, State, const Json& request)> call_uia_helper;
  // "files.open": opens the document; an error, no confirmed window, or the window object.
  std::function<std::expected<std::optional<Json>, std::string>(const std::string& full_path, AppHandlePtr, State,
                                                                const Operation&)>
      grant_explorer_window;
};

// The running program's ports: the toolkit's dialogs, the process environment, the real file system,
// the local clock's schedule verdict, and the UI-automation helper with the desktop's opener.
ExecutorPorts program_executor_ports();

// Runs one agent operation for the mission in force: check, confirmation, dispatch, final check.
// The value, or the French error text sent back to the service.
std::expected<Json, std::string> execute_operation(AppHandlePtr app, State state, const Operation& operation);
std::expected<Json, std::string> execute_operation(AppHandlePtr app, State state, const Operation& operation,
                                                   const ExecutorPorts& ports);

// The wait of "terminal.start" and "terminal.read": "waitMs" when a non-negative integer, at most
// 15 000, else `fallback`.
std::uint64_t terminal_wait_ms(const Json& args, std::uint64_t fallback);

// The job callbacks handed to the terminal. `slot` is the call's own foreground job.
void register_foreground_job(State& state, Locked<std::optional<JobHandle>>& slot, JobHandle job);
void register_background_job(State& state, JobHandle job);

}  // namespace talvo
