#pragma once

#include <string>

namespace talvo {

// Certificates trusted besides the system's. Only test programs carry any: every executable defines
// extra_trust() in its own settings source, and the shipped program's answers nullptr.
struct ExtraTrust {
  std::string ca_file;           // PEM certificate authority for the HTTP client
  std::string server_cert_file;  // PEM server certificate accepted by the web view for `host`
  std::string host;
};

const ExtraTrust* extra_trust();

}  // namespace talvo
