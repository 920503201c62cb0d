#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "operations/terminal/args.hpp"
#include "operations/terminal/output.hpp"
#include "platform/environment.hpp"
#include "platform/jobs.hpp"

namespace talvo {

// One started shell: the process, its kill-on-close job and the output its two readers fill.
struct SpawnedCommand {
  platform::ChildProcess child;
  platform::JobHandle job;
  std::shared_ptr<OutputBuffer> output;
};

// Starts `command` in `shell` in the folder `path`, standard input from the null device, with the
// terminal environment, inside a new kill-on-close job; two detached threads read its standard
// output and error output into one buffer keeping the last `cap` bytes. The shell is found through
// `env` (the process environment by default).
std::expected<SpawnedCommand, std::string> spawn_shell_command(ShellKind shell, std::string_view command,
                                                               const std::filesystem::path& path, std::size_t cap,
                                                               const Environment* env = nullptr);

// Body of one reader thread: reads the pipe in blocks of 8 192 bytes until it ends, then counts itself
// closed and closes the pipe.
void read_terminal_output(platform::Fd pipe, const std::shared_ptr<OutputBuffer>& buffer, std::size_t cap);

}  // namespace talvo
