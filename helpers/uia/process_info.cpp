#include "process_info.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iterator>
#include <sstream>
#include <vector>

namespace talvo::uia {

namespace {

// The whole file, or none when it cannot be opened or a read fails. A file of /proc whose process
// ends while it is read fails that way (ESRCH): plain reads, which report it, and no stream, which
// throws.
std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char block[4096];
  for (;;) {
    const auto got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      if (got < 0) return std::nullopt;
      return text;
    }
    text.append(block, static_cast<std::size_t>(got));
  }
}

std::string boot_id() {
  static const std::string id = [] {
    std::string text = read_file("/proc/sys/kernel/random/boot_id").value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

}  // namespace

std::optional<std::string> process_started(std::uint32_t pid) { return process_started(pid, "/proc"); }

std::optional<std::string> process_started(std::uint32_t pid, const std::string& proc) {
  if (pid == 0) return std::nullopt;
  const auto read = read_file(proc + "/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  // The command name (field 2) is in parentheses and may itself hold spaces or parentheses: the
  // fields after it start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
  // Field 3 (state) is fields[0]; field 22 (starttime) is fields[19]. A process that has ended but
  // not yet been waited for (zombie, dead) no longer runs.
  if (fields.size() < 20) return std::nullopt;
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return std::nullopt;
  // Nor does one whose end has begun (PF_EXITING in field 9, the flags): its windows and its bus
  // connections close only after that, so whoever sees them go sees the process as ended.
  constexpr unsigned long kExiting = 0x4;
  const std::string& text = fields[6];
  unsigned long flags = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), flags);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
  if (flags & kExiting) return std::nullopt;
  const std::string& ticks = fields[19];
  if (ticks.empty() || ticks.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return boot_id() + "/" + ticks;
}

std::string process_exe(std::uint32_t pid) {
  std::string buffer(4096, '\0');
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const auto length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length <= 0) return {};
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

}  // namespace talvo::uia
