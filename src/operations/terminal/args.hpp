#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace talvo {

enum class ShellKind { PowerShell, Cmd, Bash };

// "powershell", "cmd" or "bash": the name used in results, texts and the confirmation prompt.
std::string_view shell_display_name(ShellKind kind);

// Absent or empty means PowerShell; white space around the name and letter case are ignored.
std::expected<ShellKind, std::string> parse_shell_name(std::optional<std::string_view> name);

struct TerminalRunArgs {
  std::string command;  // trimmed, 1 to 8 000 bytes, no NUL
  ShellKind shell = ShellKind::PowerShell;
  std::uint64_t timeout_secs = 300;  // 1 to 900
};

inline constexpr std::size_t kMaxCommandBytes = 8000;
inline constexpr std::uint64_t kMaxTimeoutSecs = 900;

// The arguments of "terminal.run" and "terminal.start".
std::expected<TerminalRunArgs, std::string> parse_terminal_run_args(const Json& args);

// Lower-cased (full Unicode), tabs as spaces, runs of white space (line breaks included) collapsed
// to one space, no space at either end.
std::string normalise_command(std::string_view command);

// Commands that can erase data, change the system or rewrite Git history, as lower-case substrings
// of the normalised command, in the order they are tested.
extern const std::array<std::string_view, 52> kDestructivePatterns;

bool is_destructive_command(std::string_view command);

// The "id" of "terminal.read" and "terminal.stop": any usual UUID text form, returned as given.
std::expected<std::string, std::string> parse_background_id(const Json& args);

}  // namespace talvo
