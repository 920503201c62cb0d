#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/availability.hpp"
#include "core/deploy_target.hpp"
#include "util/json.hpp"

namespace talvo {

// A window the agent may drive, kept whole exactly as the UI-automation helper described it
// ("pid", "handle", "started", "title", "exe" and any further member).
using WindowGrant = Json;

// The running mission. Everything the agent does reads a copy taken under the `current_mission` lock.
struct Mission {
  std::string id;                     // UUID v4, hyphenated lower case; names `folder`
  std::filesystem::path root;         // the folder in force when the mission started
  std::filesystem::path folder;       // <local data>/<app id>/sauvegardes/<id>
  std::vector<std::string> origins;   // ASCII origin form ("https://host" or "https://host:port")
  Availability availability;          // copy taken at start; the one the checks evaluate
  std::optional<DeployTarget> deploy_target;
  std::map<std::uint32_t, WindowGrant> windows;  // granted windows by process id
  std::chrono::steady_clock::time_point deadline{};
  std::chrono::seconds idle_duration{0};
  bool files = false;
  bool documents = false;
  bool browser = false;
  bool browser_mcp = false;
  bool deploy = false;
  bool terminal = false;
  bool terminal_auto = false;
  bool poste = false;              // the scope is the whole PC
  bool whole_pc_duration = false;  // idle_duration came from the whole-PC duration setting
};

}  // namespace talvo
