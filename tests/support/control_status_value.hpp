#pragma once

// The control status built as a JSON value, member by member: the plain definition that the program's
// direct writer (`control_status_text`) is checked against.

#include "core/availability.hpp"
#include "link/bridge/messages.hpp"
#include "operations/executor.hpp"

namespace talvo::testing {

inline Json control_status_to_value(const ControlStatus& s) {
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

}  // namespace talvo::testing
