#include "operations/terminal/terminal_log.hpp"

#include <chrono>
#include <system_error>

#include "platform/files.hpp"

namespace talvo {

std::string to_single_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string terminal_log_line(std::uint64_t ts, const std::filesystem::path& cwd, std::string_view command,
                              const std::expected<Json, std::string>& outcome) {
  std::string line = std::to_string(ts) + "\tcwd=" + cwd.string() + "\t";
  if (!outcome) {
    line += "refus=" + to_single_line(outcome.error());
  } else {
    const Json* result = json_member(*outcome, "result");
    const Json* exit_code = result ? json_member(*result, "exitCode") : nullptr;
    const Json* duration = result ? json_member(*result, "durationMs") : nullptr;
    const auto ms = duration ? json_as_u64(*duration) : std::nullopt;
    line += "exit=" + (exit_code ? to_json_text(*exit_code) : std::string("null"));
    line += "\t" + std::to_string(ms.value_or(0)) + "ms";
  }
  line += "\t" + to_single_line(command) + "\n";
  return line;
}

void append_terminal_log(const std::filesystem::path& mission_folder, std::string_view command,
                         const std::filesystem::path& cwd, const std::expected<Json, std::string>& outcome) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const std::string line = terminal_log_line(seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0, cwd, command, outcome);
  std::error_code ignored;
  std::filesystem::create_directories(mission_folder, ignored);
  (void)platform::append_to_file(mission_folder / "terminal.log", line);
}

}  // namespace talvo
