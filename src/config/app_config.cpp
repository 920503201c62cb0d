#include "config/app_config.hpp"

#include "util/text.hpp"

namespace talvo {

const char* const kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost; object-src 'none'; frame-src 'none'; base-uri 'none'; "
    "form-action 'none'";

std::expected<AppConfig, std::string> build_app_config(std::string_view service_origin, std::string_view identifier,
                                                       std::string_view updater_pubkey) {
  AppConfig config;
  config.product_name = "Talvo Desktop";
  config.version = "0.7.1";
  config.identifier = std::string(identifier);
  auto entry = main_window_entry(service_origin);
  if (!entry) return std::unexpected(entry.error());
  config.window_entries.push_back(std::move(*entry));
  config.security.content_security_policy = kContentSecurityPolicy;
  config.frontend_folder = "../ui";
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png", "icons/icon.ico"};
  Json updater = Json::object();
  updater["endpoints"] = Json::array({std::string(service_origin) + "/desktop/latest.json"});
  updater["pubkey"] = std::string(updater_pubkey);
  updater["requireSignedVersion"] = true;
  config.plugins.emplace("updater", std::move(updater));
  return config;
}

bool updater_key_configured(const AppConfig& config) {
  auto it = config.plugins.find("updater");
  if (it == config.plugins.end()) return false;
  const Json* key = json_member(it->second, "pubkey");
  if (!key || !key->is_string()) return false;
  return !is_blank(key->get_ref<const std::string&>());
}

}  // namespace talvo
