#pragma once

#include <cstdint>
#include <string>

namespace talvo {

// SSH deployment target of a grant and of the mission started from it.
struct DeployTarget {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::string keyPath;
  std::string remoteDir;
  std::string domain;  // may be empty

  bool operator==(const DeployTarget&) const = default;
};

}  // namespace talvo
