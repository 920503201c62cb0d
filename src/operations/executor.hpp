#pragma once

#include <expected>
#include <string>

#include "core/app_handle.hpp"
#include "core/state.hpp"
#include "operations/operation.hpp"
#include "util/json.hpp"

namespace talvo {

// Runs one agent operation for the mission in force: check, confirmation, dispatch, final check.
// The value, or the French error text sent back to the service.
std::expected<Json, std::string> execute_operation(AppHandlePtr app, State state, const Operation& operation);

}  // namespace talvo
