#include "operations/terminal/spawn.hpp"

#include <cerrno>
#include <exception>
#include <thread>

#include "operations/terminal/shells.hpp"
#include "platform/system_env.hpp"

namespace talvo {

void read_terminal_output(platform::Fd pipe, const std::shared_ptr<OutputBuffer>& buffer, std::size_t cap) {
  char block[8192];
  while (true) {
    const long got = platform::read_from(pipe, block, sizeof block);
    if (got <= 0) break;
    try {
      buffer->append(std::string_view(block, static_cast<std::size_t>(got)), cap);
    } catch (...) {
      // Out of memory: the bytes are lost, the reading goes on so the command is not blocked.
    }
  }
  buffer->close_one();
  pipe.reset();
}

namespace {

bool start_reader(platform::Fd& pipe, const std::shared_ptr<OutputBuffer>& buffer, std::size_t cap) {
  try {
    std::thread([pipe = std::move(pipe), buffer, cap]() mutable {
      read_terminal_output(std::move(pipe), buffer, cap);
    }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::expected<SpawnedCommand, std::string> spawn_shell_command(ShellKind shell, std::string_view command,
                                                               const std::filesystem::path& path, std::size_t cap,
                                                               const Environment* env) {
  const Environment& environment = env ? *env : platform::system_environment();
  auto launch = shell_launch(shell, command, environment, &platform::is_executable_file);
  if (!launch) return std::unexpected(launch.error());

  auto job = platform::create_kill_on_close_job();
  if (!job) return std::unexpected(job.error());

  const std::string failure = "Lancement impossible (" + std::string(shell_display_name(shell)) + ") : ";
  // A shell that was not found keeps its bare name: never handed to a search of its own.
  if (launch->program.find('/') == std::string::npos) return std::unexpected(failure + platform::os_error_text(ENOENT));

  platform::SpawnOptions options;
  options.argv.push_back(launch->program);
  options.argv.insert(options.argv.end(), launch->args.begin(), launch->args.end());
  options.cwd = path.string();
  for (const auto& [name, value] : kTerminalEnvironment) options.environment_overrides.emplace_back(name, value);
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  options.own_group = true;
  auto child = platform::spawn_process(options);
  if (!child) return std::unexpected(failure + child.error());

  if (auto assigned = platform::assign_to_job(*job, *child); !assigned) return std::unexpected(assigned.error());

  SpawnedCommand spawned{std::move(*child), std::move(*job), std::make_shared<OutputBuffer>()};
  if (!start_reader(spawned.child.stdout_pipe, spawned.output, cap) ||
      !start_reader(spawned.child.stderr_pipe, spawned.output, cap)) {
    spawned.job->terminate();
    spawned.child.wait();
    return std::unexpected(std::string("Lancement impossible : fil de lecture indisponible"));
  }
  return spawned;
}

}  // namespace talvo
