#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/state.hpp"
#include "link/bridge/messages.hpp"
#include "util/json.hpp"

namespace talvo {

// Sending to the service: every request goes to `state.base_url` followed by the endpoint path,
// through the shared client, with a 5-second time-out. Only a 200..299 answer counts.

// POSTs `body` as compact JSON ("application/json"). The answer when its status is 2xx, otherwise
// the transport error or "HTTP {status}".
std::expected<HttpResponse, std::string> post_to_service(const State& state, std::string_view path, const Json& body);
// The same with a body already written as JSON text.
std::expected<HttpResponse, std::string> post_text_to_service(const State& state, std::string_view path,
                                                             std::string body);

// Whether a session cookie value may be sent in a header and kept in the client's cookie store: no
// control byte (tab included), no DEL and no ';'. Bytes 0x80..0xFF are allowed.
bool session_cookie_value_allowed(std::string_view value);

// GET with the session cookie as the only cookie of the request ("corvane_auth={value}"; nothing
// from the cookie store), the 2xx answer read as JSON; none on any failure or for a refused value.
std::optional<Json> get_with_session_cookie(const State& state, std::string_view path, std::string_view cookie_value);

// The status post: the answer's JSON, or none when the exchange does not count as contact.
std::optional<Json> post_control_status(const State& state, const ControlStatus& status);

// One request's outcome (`data` on success, `error` otherwise); the answer is not read.
void post_request_result(const State& state, std::string_view session_id, std::string_view request_id,
                         const std::optional<Json>& data, std::string_view error);

// The capabilities heartbeat; true when answered with a 2xx status.
bool post_capabilities_heartbeat(const State& state, std::string_view folder_label, bool mission_active);

// The cancel notice of a held session; the answer and any failure are ignored.
void post_cancel_notice(const State& state, std::string_view session_id);

}  // namespace talvo
