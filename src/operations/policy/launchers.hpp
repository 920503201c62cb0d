#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/mission.hpp"
#include "operations/policy/context.hpp"
#include "util/json.hpp"

namespace talvo {

// "document.excel_macro": a macro runs only in a new .xlsm copy inside the granted folder, under a
// well-formed name, with bounded VBA source and simple arguments.
std::optional<std::string> check_macro_request(const PathContext& ctx, std::string_view root, const Json& args);

// "mcp.local.start": npx or uvx, a well-formed package name, a pinned version. Answers the command
// line shown to the user ("npx -y pkg@1.2.3" or "uvx pkg==1.2.3").
std::expected<std::string, std::string> check_mcp_launcher(const Json& args);

// The SSH deployment target: a public host, a user, a key path, an absolute remote folder, an
// optional domain.
std::optional<std::string> check_ssh_settings(const DeployTarget& target);

// The "deploiement" value handed to the Node worker.
Json ssh_settings_to_json(const DeployTarget& target);

}  // namespace talvo
