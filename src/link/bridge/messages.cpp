#include "link/bridge/messages.hpp"

#include "operations/executor.hpp"
#include "util/utf8.hpp"

namespace talvo {

std::string endpoint_url(std::string_view base_url, std::string_view path) {
  return std::string(base_url) + std::string(path);
}

AutorisationSummary autorisation_summary(const Autorisation& record) {
  return AutorisationSummary{record.browser,  record.browser_mcp, record.documents,
                             record.files,    record.label,       record.perimetre == Perimetre::poste,
                             record.terminal, record.terminal_auto};
}

namespace {

// Appends `"name":` then the value's compact text.
void member(std::string& out, std::string_view name, std::string_view value_text) {
  out += '"';
  out += name;
  out += "\":";
  out += value_text;
  out += ',';
}

// A JSON string: plain printable ASCII is written as it is; anything else goes through the JSON writer,
// which escapes it and replaces invalid UTF-8 exactly as the JSON writer does for a whole value.
std::string text_of(const std::string& value) {
  for (unsigned char c : value)
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return to_json_text(Json(value));
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  out += value;
  out += '"';
  return out;
}
std::string_view text_of(bool value) { return value ? "true" : "false"; }

// The availability's members in byte order of their names, as its value form is written in a message.
std::string availability_text(const Availability& a) {
  std::string out = "{\"activeMinutes\":" + std::to_string(a.activeMinutes) + ",\"days\":[";
  for (std::size_t i = 0; i < a.days.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(a.days[i]);
  }
  out += "],\"end\":" + std::to_string(a.end) + ",\"from\":" + std::to_string(a.from) +
         ",\"idleMinutes\":" + std::to_string(a.idleMinutes) + ",\"mode\":" + text_of(a.mode) +
         ",\"start\":" + std::to_string(a.start) + ",\"until\":" + std::to_string(a.until) + "}";
  return out;
}

std::string strings_text(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += text_of(values[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string control_status_text(const ControlStatus& s) {
  const StatusMission none;
  const StatusMission& m = s.mission ? *s.mission : none;
  std::string out;
  out.reserve(768);
  out += '{';
  // Members in byte order of their names, as the value form writes them.
  member(out, "accessVersion", "1");
  member(out, "ackId", text_of(s.ack_id));
  std::string autorisations = "[";
  for (const auto& a : s.autorisations) {
    if (autorisations.size() > 1) autorisations += ',';
    autorisations += "{\"browser\":";
    autorisations += text_of(a.browser);
    autorisations += ",\"browserMcp\":";
    autorisations += text_of(a.browser_mcp);
    autorisations += ",\"documents\":";
    autorisations += text_of(a.documents);
    autorisations += ",\"files\":";
    autorisations += text_of(a.files);
    autorisations += ",\"label\":";
    autorisations += text_of(a.label);
    autorisations += ",\"perimetre\":";
    autorisations += a.poste ? "\"poste\"" : "\"dossier\"";
    autorisations += ",\"terminal\":";
    autorisations += text_of(a.terminal);
    autorisations += ",\"terminalAuto\":";
    autorisations += text_of(a.terminal_auto);
    autorisations += '}';
  }
  autorisations += ']';
  member(out, "autorisations", autorisations);
  member(out, "availability", availability_text(s.availability));
  member(out, "browser", text_of(m.browser));
  member(out, "browserMcp", text_of(m.browser_mcp));
  member(out, "browserVersion", "2");
  member(out, "channel", "\"companion\"");
  member(out, "connectionId", text_of(s.connection_id));
  member(out, "desktopClientVersion", "5");
  member(out, "documents", text_of(m.documents));
  member(out, "error", s.error ? text_of(*s.error) : std::string("null"));
  member(out, "excelLargeVersion", "2");
  member(out, "files", text_of(m.files));
  member(out, "folderLabel", text_of(s.folder_label));
  member(out, "grantId", text_of(m.grant_id));
  if (s.journals_text)
    member(out, "journals", *s.journals_text);
  else
    member(out, "journals", s.journals.is_array() ? to_json_text(s.journals) : std::string("[]"));
  member(out, "macroVersion", "1");
  member(out, "mcpLocalVersion", "1");
  member(out, "officeExpertVersion", "1");
  member(out, "officeVersion", "1");
  member(out, "origins", strings_text(m.origins));
  member(out, "perimetre", m.poste ? "\"poste\"" : "\"dossier\"");
  member(out, "schedule", text_of(s.schedule));
  member(out, "terminal", text_of(m.terminal));
  member(out, "terminalAuto", text_of(m.terminal_auto));
  member(out, "terminalCommands", std::to_string(s.terminal_commands));
  member(out, "terminalLimit", std::to_string(kTerminalLimit));
  member(out, "terminalVersion", "2");
  out.back() = '}';
  return out;
}

ControlReply read_control_reply(const Json& answer) {
  ControlReply reply;
  if (!answer.is_object()) return reply;
  if (const Json* command = json_member(answer, "command"); command && command->is_object()) {
    ConfigCommand c;
    c.id = json_string_member(*command, "id").value_or("");
    c.action = json_string_member(*command, "action").value_or("");
    const Json* args = json_member(*command, "args");
    c.args = (args && args->is_object()) ? *args : Json::object();
    reply.command = std::move(c);
  }
  if (const Json* task = json_member(answer, "task"); task && task->is_object()) {
    ServiceTask t;
    t.status = json_string_member(*task, "status");
    t.grant_id = json_string_member(*task, "grantId");
    t.session_id = json_string_member(*task, "sessionId");
    if (const Json* request = json_member(*task, "request"); request && request->is_object()) {
      if (auto id = json_string_member(*request, "requestId")) {
        ServiceRequest r;
        r.request_id = std::move(*id);
        r.action = json_string_member(*request, "action").value_or("");
        const Json* args = json_member(*request, "args");
        r.args = args ? *args : Json(nullptr);
        t.request = std::move(r);
      }
    }
    reply.task = std::move(t);
  }
  return reply;
}

Json request_result_value(std::string_view session_id, std::string_view request_id, const std::optional<Json>& data,
                          std::string_view error) {
  Json result = Json::object();
  if (data) {
    result["data"] = *data;
    result["ok"] = true;
  } else {
    result["error"] = std::string(error);
    result["ok"] = false;
  }
  return Json{{"requestId", std::string(request_id)}, {"result", std::move(result)}, {"sessionId", std::string(session_id)}};
}

Json capabilities_heartbeat_value(std::string_view connection_id, std::string_view folder_label, bool mission_active) {
  return Json{{"connectionId", std::string(connection_id)},
              {"folderLabel", std::string(folder_label)},
              {"missionActive", mission_active}};
}

Json cancel_notice_value(std::string_view session_id) { return Json{{"sessionId", std::string(session_id)}}; }

SessionInfo read_session_info(const Json& answer) {
  SessionInfo info;
  const Json* authenticated = json_member(answer, "authenticated");
  info.authenticated = authenticated && authenticated->is_boolean() && authenticated->get<bool>();
  info.email = utf8_prefix(json_string_member(answer, "email").value_or(""), 200);
  if (auto id = json_string_member(answer, "userId"); id && !id->empty() && id->size() <= 128) info.user_id = std::move(*id);
  return info;
}

bool capabilities_accepted(const Json& answer) {
  const Json* enabled = json_member(answer, "enabled");
  if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) return false;
  return json_string_member(answer, "protocol") == kDesktopProtocol;
}

}  // namespace talvo
