#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/mission.hpp"
#include "core/state.hpp"
#include "operations/helper_process.hpp"
#include "operations/operation.hpp"
#include "operations/policy/context.hpp"
#include "util/json.hpp"

namespace talvo {

// A reply line of the worker, its "\n" included, is at most this long.
inline constexpr std::size_t kMaxWorkerReplyBytes = 128000;
inline constexpr std::string_view kNoReplyReason = "aucune réponse";

// How long the one-shot journal worker may take, from its start to its end, before its job is ended.
inline constexpr std::chrono::minutes kJournalWorkerLimit{10};
inline constexpr std::string_view kJournalWorkerTimeoutText =
    "Le pilote du compagnon n'a pas terminé en 10 minutes : opération interrompue.";

// The operations whose requests get 900 s: deployment and the MCP servers.
bool needs_long_watchdog(std::string_view action);

// The time-out of one worker request: 215 s for "document.excel_macro", 180 s for the long Office
// operations, 900 s for `needs_long_watchdog`, 30 s for any other.
std::chrono::seconds worker_timeout(std::string_view action);

// What the client reads besides `State`.
struct NodeWorkerSettings {
  CheckContext check;
  // Arms the watchdog of one request, with the time-out `worker_timeout` gives its operation. Empty:
  // `spawn_job_watchdog`.
  std::function<JobWatchdog(platform::JobHandle job, std::chrono::milliseconds timeout)> arm_watchdog;
  // How long a failure description lets a dying worker end before asking about it.
  std::chrono::milliseconds settle{200};
};

// Runs one operation in the mission's Node worker, starting one when there is none or it cannot serve
// the mission: one request line out, one reply line back. The parsed reply, or the French error text.
// Requests from every thread run one at a time.
std::expected<Json, std::string> run_in_node_worker(const AppHandlePtr& app, const State& state, const Mission& mission,
                                                    const Operation& operation, const NodeWorkerSettings& settings);

// True when the worker serves another mission or has ended. When its state cannot be asked, it is
// kept.
bool worker_needs_restart(std::string_view mission_id, NodeWorker& worker);

// The French text of a worker that gave no usable reply: whether it ended (and how) or is silent, the
// reason, and the end of its standard error.
std::string describe_worker_failure(NodeWorker& worker, std::string_view reason,
                                    std::chrono::milliseconds settle = std::chrono::milliseconds(200));
std::string report_worker_write_error(NodeWorker& worker, std::string_view error,
                                      std::chrono::milliseconds settle = std::chrono::milliseconds(200));

// Starts the thread that reads a worker's standard error to its end, and answers the tail it keeps.
WorkerStderrTail spawn_stderr_reader(platform::Fd pipe);

// The standard-error reader's thread body: drains the pipe to its end, decoding each line lossily,
// and keeps the tail bounded whatever the worker writes. Should keeping a line fail, the rest is
// drained and dropped.
void read_worker_stderr(platform::Fd pipe, WorkerStderrTail tail) noexcept;

// Appends one line of standard error (already decoded) and "\n" to the tail; a tail over 4 000 bytes
// keeps its last 3 000 bytes, cut at the next character boundary.
void append_stderr_line(std::string& tail, std::string_view line);

// The one-shot worker of the journal commands: "journal.annuler" or "journal.garder" for the mission
// folder `backups` and its root. Runs in a job of its own with its standard error discarded, and is
// ended when `limit` passes. None on success, else the French error text.
std::optional<std::string> run_journal_worker(const AppHandlePtr& app, std::string_view action,
                                              const std::filesystem::path& backups, std::string_view root,
                                              std::chrono::milliseconds limit = kJournalWorkerLimit);

}  // namespace talvo
