#pragma once

#include <string>

#include "util/json.hpp"

namespace talvo {

// One agent operation as the service sent it.
struct Operation {
  std::string mission_id;  // the mission it targets
  std::string action;      // dotted lower-case name, e.g. "files.read"
  Json args;               // expected to be an object; the check refuses anything else
};

}  // namespace talvo
