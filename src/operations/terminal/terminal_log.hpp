#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace talvo {

// Every CR and every LF replaced by one space.
std::string to_single_line(std::string_view text);

// One line of "terminal.log" (with its final line feed), for a command run or started at `ts`
// (whole seconds since 1970) in `cwd`, after its result or its refusal.
std::string terminal_log_line(std::uint64_t ts, const std::filesystem::path& cwd, std::string_view command,
                              const std::expected<Json, std::string>& outcome);

// Appends the command's line to "terminal.log" in the mission folder, creating the folder when
// missing. Failures are not reported: the line is lost.
void append_terminal_log(const std::filesystem::path& mission_folder, std::string_view command,
                         const std::filesystem::path& cwd, const std::expected<Json, std::string>& outcome);

}  // namespace talvo
