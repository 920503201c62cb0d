#pragma once

// What tests need to tell a job keeper started ahead and still waiting for its command from any other
// process: its command line is "…/talvo-job-keeper <program's pid>" and nothing more.

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace talvo::testing {

inline bool is_waiting_job_keeper(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto first = text.find('\0');
  if (first == std::string::npos || !std::string_view(text).substr(0, first).ends_with("/talvo-job-keeper")) return false;
  return text.find('\0', first + 1) == text.size() - 1;  // one argument: the pid
}

}  // namespace talvo::testing
