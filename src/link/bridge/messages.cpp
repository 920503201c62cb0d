#include "link/bridge/messages.hpp"

#include "util/utf8.hpp"

namespace talvo {
namespace {

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

std::string endpoint_url(std::string_view base_url, std::string_view path) {
  return std::string(base_url) + std::string(path);
}

AutorisationSummary autorisation_summary(const Autorisation& record) {
  return AutorisationSummary{record.browser,  record.browser_mcp, record.documents,
                             record.files,    record.label,       record.perimetre == Perimetre::poste,
                             record.terminal, record.terminal_auto};
}

Json control_status_to_value(const ControlStatus& s) {
  const StatusMission none;
  const StatusMission& m = s.mission ? *s.mission : none;
  Json autorisations = Json::array();
  for (const auto& a : s.autorisations) {
    autorisations.push_back({{"browser", a.browser},
                             {"browserMcp", a.browser_mcp},
                             {"documents", a.documents},
                             {"files", a.files},
                             {"label", a.label},
                             {"perimetre", a.poste ? "poste" : "dossier"},
                             {"terminal", a.terminal},
                             {"terminalAuto", a.terminal_auto}});
  }
  Json v = Json::object();
  v["accessVersion"] = 1;
  v["ackId"] = s.ack_id;
  v["autorisations"] = std::move(autorisations);
  v["availability"] = availability_to_value(s.availability);
  v["browser"] = m.browser;
  v["browserMcp"] = m.browser_mcp;
  v["browserVersion"] = 2;
  v["channel"] = "companion";
  v["connectionId"] = s.connection_id;
  v["desktopClientVersion"] = 5;
  v["documents"] = m.documents;
  v["error"] = s.error ? Json(*s.error) : Json(nullptr);
  v["excelLargeVersion"] = 2;
  v["files"] = m.files;
  v["folderLabel"] = s.folder_label;
  v["grantId"] = m.grant_id;
  v["journals"] = s.journals.is_array() ? s.journals : Json::array();
  v["macroVersion"] = 1;
  v["mcpLocalVersion"] = 1;
  v["officeExpertVersion"] = 1;
  v["officeVersion"] = 1;
  v["origins"] = m.origins;
  v["perimetre"] = m.poste ? "poste" : "dossier";
  v["schedule"] = s.schedule;
  v["terminal"] = m.terminal;
  v["terminalAuto"] = m.terminal_auto;
  v["terminalCommands"] = s.terminal_commands;
  v["terminalLimit"] = kTerminalLimit;
  v["terminalVersion"] = 2;
  return v;
}

std::string control_status_text(const ControlStatus& status) {
  if (!status.journals_text) return to_json_text(control_status_to_value(status));
  Json value = control_status_to_value(status);
  value["journals"] = Json::array();
  std::string text = to_json_text(value);
  // Written compactly, the member is the only place where this exact text can appear: inside a string
  // every quotation mark is escaped.
  static constexpr std::string_view kEmpty = "\"journals\":[]";
  const std::size_t at = text.find(kEmpty);
  if (at == std::string::npos) return text;
  text.replace(at + kEmpty.size() - 2, 2, *status.journals_text);
  return text;
}

ControlReply read_control_reply(const Json& answer) {
  ControlReply reply;
  if (!answer.is_object()) return reply;
  if (const Json* command = json_member(answer, "command"); command && command->is_object()) {
    ConfigCommand c;
    c.id = text_member(*command, "id").value_or("");
    c.action = text_member(*command, "action").value_or("");
    const Json* args = json_member(*command, "args");
    c.args = (args && args->is_object()) ? *args : Json::object();
    reply.command = std::move(c);
  }
  if (const Json* task = json_member(answer, "task"); task && task->is_object()) {
    ServiceTask t;
    t.status = text_member(*task, "status");
    t.grant_id = text_member(*task, "grantId");
    t.session_id = text_member(*task, "sessionId");
    if (const Json* request = json_member(*task, "request"); request && request->is_object()) {
      if (auto id = text_member(*request, "requestId")) {
        ServiceRequest r;
        r.request_id = std::move(*id);
        r.action = text_member(*request, "action").value_or("");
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
  info.email = utf8_prefix(text_member(answer, "email").value_or(""), 200);
  if (auto id = text_member(answer, "userId"); id && !id->empty() && id->size() <= 128) info.user_id = std::move(*id);
  return info;
}

bool capabilities_accepted(const Json& answer) {
  const Json* enabled = json_member(answer, "enabled");
  if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) return false;
  return text_member(answer, "protocol") == kDesktopProtocol;
}

}  // namespace talvo
