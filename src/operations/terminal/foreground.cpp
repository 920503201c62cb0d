#include "operations/terminal/foreground.hpp"

#include <chrono>
#include <thread>

#include "operations/terminal/output.hpp"
#include "operations/terminal/spawn.hpp"

namespace talvo {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void tell(const JobCallback& on_job, platform::JobHandle job) {
  if (on_job) on_job(std::move(job));
}

}  // namespace

std::expected<Json, std::string> run_foreground_command(const std::filesystem::path& path, std::string_view cwd_text,
                                                        std::string_view command, ShellKind shell,
                                                        std::uint64_t timeout_secs, const JobCallback& on_job,
                                                        const ExitPoll& poll, const Environment* env) {
  const auto started = Clock::now();
  auto spawned = spawn_shell_command(shell, command, path, kForegroundOutputCap, env);
  if (!spawned) return std::unexpected(spawned.error());
  tell(on_job, spawned->job);

  std::optional<int> exit_code;
  bool timed_out = false;
  while (true) {
    auto status = poll ? poll(spawned->child) : spawned->child.poll_exit();
    if (!status) {
      // The command cannot be followed any more: end it rather than leave it running unwatched.
      spawned->job->terminate();
      spawned->child.wait();
      tell(on_job, nullptr);
      return std::unexpected(status.error());
    }
    if (*status) {
      exit_code = **status;
      break;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
    if (static_cast<std::uint64_t>(elapsed.count()) >= timeout_secs) {
      spawned->job->terminate();
      exit_code = spawned->child.wait_checked();  // 1 after the kill; none when the wait fails
      timed_out = true;
      break;
    }
    // Checked again at the latest 40 ms later, at once when the shell ends.
    if (poll)
      std::this_thread::sleep_for(40ms);
    else
      spawned->child.sleep_until_exit(40ms);
  }

  // Let the readers drain what the command wrote, for two seconds at most.
  {
    std::unique_lock guard(spawned->output->lock);
    spawned->output->reader_closed.wait_for(guard, 2s, [&] { return spawned->output->closed >= 2; });
  }

  // Ends whatever the command left behind.
  spawned->job->terminate();
  tell(on_job, nullptr);

  OutputSlice slice;
  {
    std::lock_guard guard(spawned->output->lock);
    slice = clean_output_slice(*spawned->output, 0);
  }
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  Json result = Json::object();
  result["cwd"] = std::string(cwd_text);
  result["durationMs"] = static_cast<std::uint64_t>(duration.count());
  result["exitCode"] = exit_code ? Json(static_cast<std::int32_t>(*exit_code)) : Json(nullptr);
  result["output"] = slice.text;
  result["shell"] = std::string(shell_display_name(shell));
  result["timedOut"] = timed_out;
  result["truncated"] = slice.truncated;
  return Json{{"ok", true}, {"result", std::move(result)}};
}

}  // namespace talvo
