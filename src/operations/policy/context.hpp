#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/availability.hpp"
#include "platform/environment.hpp"
#include "platform/file_system.hpp"

namespace talvo {

// Whose protected zones and risky commands the policy knows: the Windows tables, or this platform's
// equivalents beside them.
enum class PolicyPlatform { windows, posix };

// The tables of the platform the program runs on.
#ifdef _WIN32
inline constexpr PolicyPlatform kRunningPolicyPlatform = PolicyPlatform::windows;
#else
inline constexpr PolicyPlatform kRunningPolicyPlatform = PolicyPlatform::posix;
#endif

// What the path rules and the zone classifier read of the PC: its environment, its file system, the
// application identifier that names this program's own data folders, and whose tables apply.
struct PathContext {
  const Environment& env;
  const FileSystem& fs;
  std::string app_identifier;
  PolicyPlatform platform = PolicyPlatform::windows;
};

// Everything the operation check reads besides the mission and the operation: the path context, the
// monotonic clock (the steady clock when empty) and the availability verdict (the program passes
// `is_available_now`; when empty every mission counts as outside its schedule).
struct CheckContext {
  PathContext paths;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<bool(const Availability&)> available_now;
};

// The running program's path context: the process environment, the real file system and the
// compiled application identifier.
PathContext system_path_context();

}  // namespace talvo
