#pragma once

// One request of the UI-automation helper, from its argument to its reply.

#include <string_view>

#include <nlohmann/json.hpp>

#include "accessible.hpp"

namespace talvo::uia {

// The reply to a request: {"ok": true, …} or {"error": "<French text>", "ok": false}.
nlohmann::json handle_request(const nlohmann::json& request, const Limits& limits);

// The whole run: the program's arguments in, the reply out (never over kReplyLimit bytes once
// written with its line break).
nlohmann::json run_helper(int argc, const char* const* argv, const Limits& limits);

// Writes the reply and its line break on standard output and ends the process with `code`. The
// first caller wins: a reply already on its way is never mixed with another.
[[noreturn]] void exit_with(const nlohmann::json& reply, int code);

// Past `seconds`, whatever the helper is waiting for, it answers that the application did not
// answer in time and ends.
void arm_hard_stop(unsigned seconds);

}  // namespace talvo::uia
