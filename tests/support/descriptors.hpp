#pragma once

// What a process holds open, as its /proc folder shows it.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace talvo::testing {

// The descriptors of process `pid`: number → what it names.
inline std::map<int, std::string> descriptors_of(pid_t pid) {
  namespace fs = std::filesystem;
  std::map<int, std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code ignored;
    found[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path(), ignored).string();
  }
  return found;
}

}  // namespace talvo::testing
