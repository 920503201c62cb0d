#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/autorisations.hpp"
#include "core/availability.hpp"
#include "util/json.hpp"

namespace talvo {

// Endpoint paths under the service base URL.
inline constexpr std::string_view kControlPath = "/api/code-agent/desktop-control";
inline constexpr std::string_view kResultPath = "/api/code-agent/desktop-result";
inline constexpr std::string_view kCapabilitiesPath = "/api/code-agent/desktop-capabilities";
inline constexpr std::string_view kCancelPath = "/api/code-agent/cancel";
inline constexpr std::string_view kSessionPath = "/api/auth/session";
inline constexpr std::string_view kSessionCookieName = "corvane_auth";
inline constexpr std::string_view kDesktopProtocol = "talvo-desktop-v1";
inline constexpr int kServiceTimeoutSeconds = 5;
// The longest answer read from the service: far above any real one (an operation's arguments take at
// most 500 000 bytes); a longer one is dropped as a failed request.
inline constexpr std::size_t kServiceAnswerMaxBytes = 8 * 1024 * 1024;

std::string endpoint_url(std::string_view base_url, std::string_view path);

// One stored permission record as the status reports it (no folder path, no origins).
struct AutorisationSummary {
  bool browser = false;
  bool browser_mcp = false;
  bool documents = false;
  bool files = false;
  std::string label;
  bool poste = false;
  bool terminal = false;
  bool terminal_auto = false;
};

AutorisationSummary autorisation_summary(const Autorisation& record);

// What the running mission (deadline not passed) contributes to a status.
struct StatusMission {
  std::string grant_id;
  bool browser = false;
  bool browser_mcp = false;
  bool documents = false;
  bool files = false;
  std::vector<std::string> origins;  // ASCII origin form, in the mission's order
  bool poste = false;
  bool terminal = false;
  bool terminal_auto = false;
};

struct ControlStatus {
  std::string ack_id;
  std::vector<AutorisationSummary> autorisations;
  Availability availability;
  std::string connection_id;
  std::optional<std::string> error;
  std::string folder_label;
  Json journals = Json::array();
  // The journals already written as a compact JSON array; when present, sent in place of `journals`.
  std::optional<std::string> journals_text;
  std::optional<StatusMission> mission;
  bool schedule = false;
  std::uint32_t terminal_commands = 0;
};

// The status as the service reads it, as compact JSON text (members in name order), written directly
// (it goes out every second); `journals_text`, when present, stands for "journals".
std::string control_status_text(const ControlStatus& status);

struct ServiceRequest {
  std::string request_id;
  std::string action;
  Json args;  // null when absent
};

struct ServiceTask {
  std::optional<std::string> status;
  std::optional<std::string> grant_id;
  std::optional<std::string> session_id;
  std::optional<ServiceRequest> request;  // absent, or without a text "requestId"
};

struct ConfigCommand {
  std::string id;      // empty when absent or not a text
  std::string action;  // empty when absent or not a text
  Json args;           // an object; {} when absent or not an object
};

struct ControlReply {
  std::optional<ServiceTask> task;
  std::optional<ConfigCommand> command;
};

// Reads a status answer already parsed as JSON: a value that is not an object reads as an object
// without members; members of the wrong type read as absent.
ControlReply read_control_reply(const Json& answer);

Json request_result_value(std::string_view session_id, std::string_view request_id,
                          const std::optional<Json>& data, std::string_view error);
Json capabilities_heartbeat_value(std::string_view connection_id, std::string_view folder_label, bool mission_active);
Json cancel_notice_value(std::string_view session_id);

struct SessionInfo {
  bool authenticated = false;
  std::string email;    // first 200 characters
  std::optional<std::string> user_id;  // present only for a text of 1 to 128 bytes
};
SessionInfo read_session_info(const Json& answer);

// True when desktop control is enabled and the protocol is exactly the one this program speaks.
bool capabilities_accepted(const Json& answer);

}  // namespace talvo
