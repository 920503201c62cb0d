#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/locked.hpp"
#include "operations/terminal/args.hpp"
#include "core/state_types.hpp"
#include "platform/environment.hpp"
#include "util/json.hpp"

namespace talvo {

// The background commands by id (the `background_commands` slot).
using BackgroundRegistry = Locked<std::map<std::string, RunningCommand>>;

inline constexpr std::size_t kMaxBackgroundCommands = 4;
inline constexpr std::uint64_t kMaxBackgroundWaitMs = 15000;

// Keeps only the still-running commands of `owner`; drops every other entry (which ends it). The
// caller holds the registry.
void prune_processes(std::map<std::string, RunningCommand>& commands, std::string_view owner);

// Prunes, then whether 4 or more commands of `owner` remain.
bool prune_and_count_background(BackgroundRegistry& registry, std::string_view owner);

// Waits up to `wait_ms` (at most 15 000) for the command to end, polling every 100 ms, then answers
// its status with the output produced since the previous answer.
Json wait_background_command(RunningCommand& record, std::uint64_t wait_ms);

// "terminal.start": starts the command, tells `on_job` of its job, waits, registers it.
std::expected<Json, std::string> run_background_command(BackgroundRegistry& registry, std::string_view owner,
                                                        const std::filesystem::path& path, std::string_view cwd_text,
                                                        std::string_view command, ShellKind shell,
                                                        std::uint64_t wait_ms,
                                                        const std::function<void(platform::JobHandle)>& on_job,
                                                        const Environment* env = nullptr);

// "terminal.read".
std::expected<Json, std::string> background_command_status(BackgroundRegistry& registry, std::string_view owner,
                                                            const std::string& id, std::uint64_t wait_ms);

// "terminal.stop".
std::expected<Json, std::string> stop_background_command(BackgroundRegistry& registry, std::string_view owner,
                                                         const std::string& id);

}  // namespace talvo
