#include "operations/node_worker.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "operations/helper_process.hpp"
#include "operations/policy/launchers.hpp"
#include "operations/policy/operation_check.hpp"
#include "operations/policy/paths.hpp"
#include "platform/pipes.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace talvo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissionStopped = "Mission arrêtée";
constexpr std::string_view kNodeRuntime = "resources/node.exe";
constexpr std::string_view kWorkerScript = "sidecar/worker.mjs";
constexpr std::string_view kOfficeHelper = "resources/talvo-office.exe";
constexpr std::string_view kNodeHeapOption = "--max-old-space-size=128";
// The buffers a collection frees are swept on the worker's own thread rather than by a helper thread woken
// at every collection, which costs more than the sweep itself when each page of a file leaves a buffer.
constexpr std::string_view kNodeGcOption = "--no-concurrent-array-buffer-sweeping";
// A path the worker must get exactly cannot go out in a JSON text when it is not valid UTF-8.
constexpr std::string_view kPathNotTextText = "Chemin illisible (nom non Unicode) : opération impossible";

constexpr std::size_t kStderrBlock = 8192;
constexpr std::size_t kTailMax = 4000;
constexpr std::size_t kTailKeep = 3000;
constexpr std::size_t kExcerptChars = 1500;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Where to cut `text` so that at most `keep` bytes remain, moved forward to a character boundary.
std::size_t cut_for_last(std::string_view text, std::size_t keep) {
  if (text.size() <= keep) return 0;
  std::size_t cut = text.size() - keep;
  while (cut < text.size() && is_continuation(text[cut])) ++cut;
  return cut;
}

// The paths of the Node runtime and the worker script, or the resolver's text.
std::expected<std::pair<fs::path, fs::path>, std::string> worker_command(const AppHandlePtr& app) {
  auto node = resolve_resource_path(app, kNodeRuntime);
  if (!node) return std::unexpected(node.error());
  auto script = resolve_resource_path(app, kWorkerScript);
  if (!script) return std::unexpected(script.error());
  return std::pair{*node, *script};
}

// Starts the worker for `mission_id` in a new job registered in `jobs`. Called with `node_worker`
// and `current_mission` held.
std::expected<NodeWorker, std::string> start_worker(const AppHandlePtr& app, const State& state,
                                                    const std::string& mission_id) {
  auto job = platform::create_kill_on_close_job();
  if (!job) return std::unexpected(job.error());
  auto command = worker_command(app);
  if (!command) return std::unexpected(command.error());
  platform::SpawnOptions options;
  options.argv = {command->first.string(), std::string(kNodeHeapOption), std::string(kNodeGcOption),
                  command->second.string()};
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
  auto child = platform::spawn_process(options);
  if (!child) return std::unexpected(child.error());
  if (auto assigned = platform::assign_to_job(*job, *child); !assigned) return std::unexpected(assigned.error());
  state.jobs->with([&](std::vector<JobHandle>& jobs) { jobs.push_back(*job); });

  NodeWorker worker;
  worker.mission_id = mission_id;
  worker.stdin = std::move(child->stdin_pipe);
  worker.stdout = platform::BufferedReader(std::move(child->stdout_pipe));
  worker.stderr_tail = spawn_stderr_reader(std::move(child->stderr_pipe));
  worker.child = std::move(*child);
  worker.job = std::move(*job);
  return worker;
}

// One request line: compact JSON, members in byte order of their names, then "\n".
std::expected<std::string, std::string> request_line(const AppHandlePtr& app, const Mission& mission,
                                                     const Operation& operation) {
  const std::string root = mission.root.string();
  const std::string backups = mission.folder.string();
  if (!is_valid_utf8(root) || !is_valid_utf8(backups)) return fail(kPathNotTextText);
  Json office = nullptr;
  if (auto helper = resolve_resource_path(app, kOfficeHelper); helper && is_valid_utf8(helper->string()))
    office = helper->string();
  Json request = Json::object();
  request["action"] = operation.action;
  request["args"] = operation.args;
  request["backups"] = backups;
  request["browserMcp"] = mission.browser_mcp;
  request["deploiement"] = mission.deploy_target ? ssh_settings_to_json(*mission.deploy_target) : Json(nullptr);
  request["officeHelper"] = std::move(office);
  request["origins"] = mission.origins;
  request["root"] = root;
  return to_json_text(request) + "\n";
}

}  // namespace

bool needs_long_watchdog(std::string_view action) {
  return action == "deploy.run" || action == "browser.mcp" || action == "mcp.local.call" ||
         action == "mcp.local.start";
}

std::chrono::seconds worker_timeout(std::string_view action) {
  if (action == "document.excel_macro") return std::chrono::seconds(215);
  if (is_long_running_office_operation(action)) return std::chrono::seconds(180);
  if (needs_long_watchdog(action)) return std::chrono::seconds(900);
  return std::chrono::seconds(30);
}

bool worker_needs_restart(std::string_view mission_id, NodeWorker& worker) {
  if (worker.mission_id != mission_id) return true;
  auto exited = worker.child.poll_exit();
  return exited && exited->has_value();
}

std::string describe_worker_failure(NodeWorker& worker, std::string_view reason, std::chrono::milliseconds settle) {
  std::this_thread::sleep_for(settle);
  std::string state = "sans réponse";
  if (auto exited = worker.child.poll_exit(); exited && exited->has_value())
    state = "arrêté (" + exit_status_text(**exited) + ")";
  std::string tail = worker.stderr_tail ? worker.stderr_tail->get() : std::string();
  std::string excerpt(trim(tail));
  if (std::size_t length = utf8_length(excerpt); length > kExcerptChars) {
    std::size_t skip = length - kExcerptChars, cut = 0;
    while (skip > 0 && cut < excerpt.size()) {
      ++cut;
      while (cut < excerpt.size() && is_continuation(excerpt[cut])) ++cut;
      --skip;
    }
    excerpt.erase(0, cut);
  }
  std::string text = "Le pilote du compagnon est " + state + " : " + std::string(reason) + ". ";
  if (excerpt.empty())
    return text + "Aucune sortie d'erreur ; si l'opération a duré plus de 30 s, le délai l'a interrompue.";
  return text + "Sortie d'erreur : " + excerpt;
}

std::string report_worker_write_error(NodeWorker& worker, std::string_view error, std::chrono::milliseconds settle) {
  return describe_worker_failure(worker, error, settle);
}

void append_stderr_line(std::string& tail, std::string_view line) {
  tail.append(line);
  tail.push_back('\n');
  if (tail.size() > kTailMax) tail.erase(0, cut_for_last(tail, kTailKeep));
}

namespace {

void read_stderr_lines(const platform::Fd& pipe, const WorkerStderrTail& tail) {
  // Raw bytes of the line being read. A line that never ends keeps only its last bytes: the tail
  // would keep no more of it anyway.
  std::string pending;
  auto deliver = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = utf8_lossy(raw);
    tail->with([&](std::string& text) { append_stderr_line(text, line); });
  };
  char block[kStderrBlock];
  for (;;) {
    long got = platform::read_from(pipe, block, sizeof block);
    if (got <= 0) break;
    std::string_view chunk(block, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      std::size_t newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        pending.append(chunk);
        if (pending.size() > 2 * kTailMax) pending.erase(0, cut_for_last(pending, kTailMax));
        break;
      }
      pending.append(chunk.substr(0, newline));
      deliver(pending);
      pending.clear();
      chunk.remove_prefix(newline + 1);
    }
  }
  if (!pending.empty()) deliver(pending);
}

}  // namespace

void read_worker_stderr(platform::Fd pipe, WorkerStderrTail tail) noexcept {
  try {
    read_stderr_lines(pipe, tail);
    return;
  } catch (...) {
  }
  // Nothing leaves the thread, and the worker never blocks on a full pipe nor meets a closed one: what
  // it still writes is read and dropped.
  char block[kStderrBlock];
  while (platform::read_from(pipe, block, sizeof block) > 0) {
  }
}

WorkerStderrTail spawn_stderr_reader(platform::Fd pipe) {
  auto tail = std::make_shared<Locked<std::string>>();
  try {
    std::thread([pipe = std::move(pipe), tail]() mutable { read_worker_stderr(std::move(pipe), std::move(tail)); })
        .detach();
  } catch (const std::exception& error) {
    // A worker whose error output nobody reads blocks once the pipe is full.
    std::fprintf(stderr, "Talvo Desktop: failed to spawn thread: %s\n", error.what());
    platform::kill_all_jobs();
    std::exit(101);
  }
  return tail;
}

std::expected<Json, std::string> run_in_node_worker(const AppHandlePtr& app, const State& state, const Mission& mission,
                                                    const Operation& operation, const NodeWorkerSettings& settings) {
  // The worker slot is held for the whole exchange: requests run one at a time.
  auto worker_guard = state.node_worker->lock();
  std::optional<NodeWorker>& slot = state.node_worker->unsafe_value();
  if (slot && worker_needs_restart(mission.id, *slot)) slot.reset();
  if (!slot) {
    auto mission_guard = state.current_mission->lock();
    const std::optional<Mission>& live = state.current_mission->unsafe_value();
    if (!live) return fail(kMissionStopped);
    if (auto refusal = check_operation(settings.check, *live, operation)) return fail(*refusal);
    auto started = start_worker(app, state, mission.id);
    if (!started) return fail(started.error());
    slot = std::move(*started);
  }
  NodeWorker& worker = *slot;

  auto mission_guard = state.current_mission->lock();
  if (auto refusal = check_operation_in_mission(settings.check, state.current_mission->unsafe_value(), operation))
    return fail(*refusal);
  auto line = request_line(app, mission, operation);
  if (!line) return fail(line.error());
  const std::chrono::milliseconds timeout = worker_timeout(operation.action);
  JobWatchdog watchdog =
      settings.arm_watchdog ? settings.arm_watchdog(worker.job, timeout) : spawn_job_watchdog(worker.job, timeout);
  if (auto written = platform::write_all(worker.stdin, *line); !written) {
    watchdog.dismiss();
    mission_guard.unlock();
    return fail(report_worker_write_error(worker, written.error(), settings.settle));
  }
  mission_guard.unlock();

  // An over-long reply is read to its end with the watchdog still armed, so that its rest is never
  // taken for the next reply.
  auto reply = worker.stdout.read_line(kMaxWorkerReplyBytes);
  watchdog.dismiss();
  if (!reply) return fail(reply.error());
  if (reply->too_long) return fail(kReplyTooLargeText);
  if (is_blank(reply->text)) return fail(describe_worker_failure(worker, kNoReplyReason, settings.settle));
  auto value = parse_json(reply->text);
  if (!value) return fail(value.error());
  return std::move(*value);
}

std::optional<std::string> run_journal_worker(const AppHandlePtr& app, std::string_view action,
                                              const fs::path& backups, std::string_view root,
                                              std::chrono::milliseconds limit) {
  const std::string backups_text = backups.string();
  if (!is_valid_utf8(backups_text)) return std::string(kPathNotTextText);
  auto job = platform::create_kill_on_close_job();
  if (!job) return job.error();
  auto command = worker_command(app);
  if (!command) return command.error();
  platform::SpawnOptions options;
  options.argv = {command->first.string(), std::string(kNodeHeapOption), std::string(kNodeGcOption),
                  command->second.string()};
  options.pipe_stdin = options.pipe_stdout = true;  // standard error goes nowhere
  auto child = platform::spawn_process(options);
  if (!child) return child.error();
  if (auto assigned = platform::assign_to_job(*job, *child); !assigned) return assigned.error();
  // The whole exchange, the wait for the end included, is bounded: a worker that never answers or
  // never ends must not hold the control loop for ever.
  JobWatchdog watchdog = spawn_job_watchdog(*job, limit);

  Json request = Json::object();
  request["action"] = std::string(action);
  request["args"] = Json::object();
  request["backups"] = backups_text;
  request["root"] = std::string(root);
  platform::Fd input = std::move(child->stdin_pipe);
  if (auto written = platform::write_all(input, to_json_text(request) + "\n"); !written) return written.error();
  platform::BufferedReader output(std::move(child->stdout_pipe));
  auto reply = output.read_line(kMaxWorkerReplyBytes);
  const bool timed_out = watchdog.fired();
  (void)platform::write_all(input, "{\"action\":\"stop\"}\n");
  input.reset();
  child->wait();
  watchdog.dismiss();

  if (!reply) return timed_out ? std::string(kJournalWorkerTimeoutText) : reply.error();
  if (reply->too_long) return std::string(kReplyTooLargeText);
  // A reply cut short by the time limit is no reply.
  if (timed_out && (reply->text.empty() || reply->text.back() != '\n')) return std::string(kJournalWorkerTimeoutText);
  auto value = parse_json(reply->text);
  if (!value) return value.error();
  const Json* ok = json_member(*value, "ok");
  if (ok && ok->is_boolean() && ok->get<bool>()) return std::nullopt;
  const Json* error = json_member(*value, "error");
  if (error && error->is_string()) return error->get<std::string>();
  return std::string("Échec");
}

}  // namespace talvo
