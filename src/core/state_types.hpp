#pragma once

#include <string>

#include "operations/terminal/running_command.hpp"

namespace talvo {

// The standing approval of terminal commands given with "Pour cette mission": valid only for the
// mission and the service session it was given for.
struct TerminalApproval {
  std::string mission_id;
  std::string session_id;
  bool operator==(const TerminalApproval&) const = default;
};

// The running Node worker of the mission. Filled in by the Node-worker client.
struct NodeWorker {};

// `RunningCommand`, one background terminal command, is declared with the terminal.

}  // namespace talvo
