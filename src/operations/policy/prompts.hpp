#pragma once

#include <optional>
#include <string>

#include "core/mission.hpp"
#include "operations/operation.hpp"
#include "operations/policy/context.hpp"

namespace talvo {

// The French question put to the user before an operation that passed the check, or none when it
// runs without asking. `mission.terminal_auto` is already raised when a standing approval applies.
std::optional<std::string> confirmation_text(const PathContext& ctx, const Mission& mission, const Operation& op);

// Whether the dialog may also offer the standing approval "for this mission": terminal commands
// that the check accepts and that are not destructive.
bool is_mission_approvable_command(const CheckContext& ctx, const Mission& mission, const Operation& op);

}  // namespace talvo
