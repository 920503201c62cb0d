#pragma once

#include <string>

namespace talvo {

// The values fixed when the program is built. Every executable links exactly one definition of
// build_settings(): the shipped program takes them from the CMake cache, test programs from their own.
struct BuildSettings {
  std::string service_origin;    // "https://" + service host, no trailing slash
  std::string app_identifier;    // reverse-domain name, names the per-user data folders
  std::string privileged_email;  // empty: no account is privileged
  std::string updater_pubkey;    // empty: updates cannot be verified
};

const BuildSettings& build_settings();

}  // namespace talvo
