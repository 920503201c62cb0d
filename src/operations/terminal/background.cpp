#include "operations/terminal/background.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "operations/terminal/spawn.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace talvo {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long an ended command's readers are waited for at most (a process it left running can hold its
// pipes open).
constexpr auto kEndedCommandDrain = 500ms;

std::string too_many_text() {
  return std::to_string(kMaxBackgroundCommands) +
         " commandes tournent déjà en arrière-plan : arrêtez-en une (terminal.stop) avant d'en lancer une autre";
}

bool still_running(RunningCommand& record) {
  auto status = record.child.poll_exit();
  return !status || !status->has_value();  // a failure to ask counts as running
}

}  // namespace

void prune_processes(std::map<std::string, RunningCommand>& commands, std::string_view owner) {
  for (auto entry = commands.begin(); entry != commands.end();) {
    if (entry->second.owner != owner || !still_running(entry->second))
      entry = commands.erase(entry);
    else
      ++entry;
  }
}

bool prune_and_count_background(BackgroundRegistry& registry, std::string_view owner) {
  return registry.with([owner](std::map<std::string, RunningCommand>& commands) {
    prune_processes(commands, owner);
    return commands.size() >= kMaxBackgroundCommands;
  });
}

Json wait_background_command(RunningCommand& record, std::uint64_t wait_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::min(wait_ms, kMaxBackgroundWaitMs));
  std::optional<int> exit_code;
  while (true) {
    auto status = record.child.poll_exit();
    if (status && *status) {
      exit_code = **status;
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  // A command that has ended may still have output in its pipes: give the readers a moment to reach
  // the end of their streams, so that an answer saying "ended" carries the command's last output
  // (a later start forgets an ended command, its unread output with it).
  if (exit_code && record.output) {
    const auto drain_end = Clock::now() + kEndedCommandDrain;
    while (Clock::now() < drain_end) {
      {
        std::lock_guard guard(record.output->lock);
        if (record.output->closed >= 2) break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  OutputSlice slice;
  if (record.output) {
    std::lock_guard guard(record.output->lock);
    slice = clean_output_slice(*record.output, record.cursor);
    record.cursor = slice.next_offset;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - record.started_at);
  Json status = Json::object();
  status["command"] = record.command;
  status["cwd"] = record.cwd;
  status["elapsedMs"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  status["exitCode"] = exit_code ? Json(static_cast<std::int32_t>(*exit_code)) : Json(nullptr);
  status["output"] = slice.text;
  status["running"] = !exit_code.has_value();
  status["truncated"] = slice.truncated;
  return status;
}

std::expected<Json, std::string> run_background_command(BackgroundRegistry& registry, std::string_view owner,
                                                        const std::filesystem::path& path, std::string_view cwd_text,
                                                        std::string_view command, ShellKind shell,
                                                        std::uint64_t wait_ms,
                                                        const std::function<void(platform::JobHandle)>& on_job,
                                                        const Environment* env) {
  if (prune_and_count_background(registry, owner)) return std::unexpected(too_many_text());
  auto spawned = spawn_shell_command(shell, command, path, kBackgroundOutputCap, env);
  if (!spawned) return std::unexpected(spawned.error());
  if (on_job) on_job(spawned->job);

  const std::string id = new_uuid_v4();
  RunningCommand record;
  record.child = std::move(spawned->child);
  record.owner = std::string(owner);
  record.command = utf8_prefix(command, 300);
  record.cwd = std::string(cwd_text);
  record.started_at = Clock::now();
  record.job = std::move(spawned->job);
  record.output = std::move(spawned->output);

  Json status = wait_background_command(record, wait_ms);

  // The recount and the insertion share one hold, so overlapping starts keep the limit exact.
  RunningCommand refused;
  const bool inserted = registry.with([&](std::map<std::string, RunningCommand>& commands) {
    prune_processes(commands, owner);
    if (commands.size() >= kMaxBackgroundCommands) {
      refused = std::move(record);
      return false;
    }
    commands.insert_or_assign(id, std::move(record));
    return true;
  });
  if (!inserted) return std::unexpected(too_many_text());  // `refused` ends the new command here

  status["id"] = id;
  status["shell"] = std::string(shell_display_name(shell));
  return Json{{"ok", true}, {"result", std::move(status)}};
}

namespace {

// Takes the mission's command `id` out of the registry; nothing when there is none or it belongs to
// another mission.
std::optional<RunningCommand> take_command(BackgroundRegistry& registry, std::string_view owner, const std::string& id) {
  return registry.with([&](std::map<std::string, RunningCommand>& commands) -> std::optional<RunningCommand> {
    auto found = commands.find(id);
    if (found == commands.end() || found->second.owner != owner) return std::nullopt;
    RunningCommand taken = std::move(found->second);
    commands.erase(found);
    return taken;
  });
}

}  // namespace

std::expected<Json, std::string> background_command_status(BackgroundRegistry& registry, std::string_view owner,
                                                            const std::string& id, std::uint64_t wait_ms) {
  std::optional<RunningCommand> record = take_command(registry, owner, id);
  if (!record) return std::unexpected(std::string("Commande d'arrière-plan inconnue (terminée avec la mission, ou id erroné)"));

  Json status = wait_background_command(*record, wait_ms);
  registry.with([&](std::map<std::string, RunningCommand>& commands) { commands.insert_or_assign(id, std::move(*record)); });
  status["id"] = id;
  return Json{{"ok", true}, {"result", std::move(status)}};
}

std::expected<Json, std::string> stop_background_command(BackgroundRegistry& registry, std::string_view owner,
                                                         const std::string& id) {
  std::optional<RunningCommand> record = take_command(registry, owner, id);
  if (!record) return std::unexpected(std::string("Commande d'arrière-plan inconnue"));

  if (record->job) record->job->terminate();
  Json status = wait_background_command(*record, 1500);
  status["id"] = id;
  status["stopped"] = true;
  return Json{{"ok", true}, {"result", std::move(status)}};
}

}  // namespace talvo
