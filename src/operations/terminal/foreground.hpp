#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "operations/terminal/args.hpp"
#include "platform/environment.hpp"
#include "platform/jobs.hpp"
#include "util/json.hpp"

namespace talvo {

// Told of a command's job: with the job right after the start, with null once the command has ended
// and its job has been terminated.
using JobCallback = std::function<void(platform::JobHandle)>;

// Whether the process has ended (its exit code), is running (nothing) or cannot be asked (the error).
using ExitPoll = std::function<std::expected<std::optional<int>, std::string>(platform::ChildProcess&)>;

// Runs one command to its end or its time-out and answers {"ok": true, "result": {"cwd", "durationMs",
// "exitCode", "output", "shell", "timedOut", "truncated"}}. `path` is the folder it runs in, `cwd_text`
// the folder as the agent gave it. Whatever happens, nothing it started is left running. `poll` and
// `env` replace the process's own status query and environment (tests).
std::expected<Json, std::string> run_foreground_command(const std::filesystem::path& path, std::string_view cwd_text,
                                                        std::string_view command, ShellKind shell,
                                                        std::uint64_t timeout_secs, const JobCallback& on_job,
                                                        const ExitPoll& poll = {}, const Environment* env = nullptr);

}  // namespace talvo
