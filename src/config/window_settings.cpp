#include "config/window_settings.hpp"

namespace talvo {

WindowUrl classify_window_url(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return WindowUrl{WindowUrl::Kind::AssetPath, std::string(text), std::nullopt};
  const bool web = parsed->scheme == "http" || parsed->scheme == "https";
  std::string serialised = parsed->serialize();
  return WindowUrl{web ? WindowUrl::Kind::External : WindowUrl::Kind::CustomScheme, serialised, std::move(*parsed)};
}

std::expected<WindowSettings, std::string> main_window_entry(std::string_view service_origin) {
  std::string address = std::string(service_origin) + "/ide";
  auto parsed = parse_url(address);
  if (!parsed) return std::unexpected(parsed.error());
  WindowSettings entry;
  entry.label = "main";
  entry.create = false;
  entry.url = WindowUrl{WindowUrl::Kind::External, parsed->serialize(), std::move(*parsed)};
  entry.title = "Talvo Desktop";
  entry.width = 1440;
  entry.height = 900;
  entry.min_width = 820;
  entry.min_height = 640;
  return entry;
}

}  // namespace talvo
