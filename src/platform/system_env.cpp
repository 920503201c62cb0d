#include "platform/system_env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "util/text.hpp"

extern char** environ;

namespace talvo::platform {

std::optional<std::string> SystemEnvironment::get(std::string_view name) const {
  if (name.empty() || name.find('=') != std::string_view::npos) return std::nullopt;
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view item(*entry);
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (equals_ignore_ascii_case(item.substr(0, eq), name)) return std::string(item.substr(eq + 1));
  }
  return std::nullopt;
}

const Environment& system_environment() {
  // Never destroyed: threads may still read it while the program exits.
  static const SystemEnvironment* environment = new SystemEnvironment();
  return *environment;
}

}  // namespace talvo::platform
