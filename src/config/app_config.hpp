#pragma once

// config/: the configuration compiled into the program: identity, window entry, permission tables,
// page assets and the generated context.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/window_settings.hpp"
#include "util/json.hpp"

namespace talvo {

struct AssetProtocol {
  bool enabled = false;
  std::vector<std::string> allowed_paths;
  bool operator==(const AssetProtocol&) const = default;
};

struct SecurityConfig {
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  std::vector<std::string> capabilities;
  bool dangerous_disable_asset_csp_modification = false;
  AssetProtocol asset_protocol;
  std::optional<std::string> isolation_folder;  // none: pages talk to the command layer directly
  bool freeze_prototype = false;
};

struct AppConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::vector<WindowSettings> window_entries;
  SecurityConfig security;
  bool global_script_interface = false;
  std::optional<std::string> frontend_folder;
  std::vector<std::string> icons;
  // Plugin name → its settings. Holds "updater" only.
  std::map<std::string, Json> plugins;
};

// The content security policy of pages served from the embedded assets.
extern const char* const kContentSecurityPolicy;

// Builds the record from the compiled settings; fails with the URL parser's text when the window
// address does not parse.
std::expected<AppConfig, std::string> build_app_config(std::string_view service_origin, std::string_view identifier,
                                                       std::string_view updater_pubkey);

// Whether updates can be verified: the "updater" plugin's "pubkey" is a string that is not blank.
bool updater_key_configured(const AppConfig& config);

}  // namespace talvo
