#pragma once

// What /proc tells about a process: when it started (so that a restarted process never passes for
// the one a grant was made for) and its executable.

#include <cstdint>
#include <optional>
#include <string>

namespace talvo::uia {

// The start of the process as "{boot id}/{clock ticks since boot}": unique to one process of one
// boot. None when the process does not run or cannot be read, whenever it ends (before or during the
// read).
std::optional<std::string> process_started(std::uint32_t pid);

// The same, read from `proc`, a folder laid out as /proc is.
std::optional<std::string> process_started(std::uint32_t pid, const std::string& proc);

// The path of the process's executable; the empty text when it cannot be read.
std::string process_exe(std::uint32_t pid);

}  // namespace talvo::uia
