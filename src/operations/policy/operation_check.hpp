#pragma once

// operations/policy/: the safety policy: operation checks, path rules and protected zones, launcher
// and deploy checks, the command risk classifier and the confirmation texts. It keeps no state.

#include <optional>
#include <string>

#include "core/mission.hpp"
#include "operations/operation.hpp"
#include "operations/policy/context.hpp"

namespace talvo {

inline constexpr std::size_t kMaxArgumentBytes = 500000;

// The safety gate of every agent operation: none when it may go on, else the French refusal that
// goes back to the service as the operation's error. Reads the mission snapshot, the arguments, the
// clock, the availability verdict and the folder tree; changes nothing.
std::optional<std::string> check_operation(const CheckContext& ctx, const Mission& mission, const Operation& op);

// The same for callers holding the optional current mission: none gives "Mission arrêtée".
std::optional<std::string> check_operation_in_mission(const CheckContext& ctx, const std::optional<Mission>& mission,
                                                      const Operation& op);

}  // namespace talvo
