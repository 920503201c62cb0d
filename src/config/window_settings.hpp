#pragma once

#include <compare>
#include <expected>
#include <cstdint>
#include <optional>
#include <string>

#include "util/url.hpp"

namespace talvo {

// A window address: an external http(s) page, a page of the program's own embedded assets, or a URL
// of any other scheme.
struct WindowUrl {
  enum class Kind { External, AssetPath, CustomScheme };
  Kind kind = Kind::AssetPath;
  std::string text;          // the asset path, or the serialised URL
  std::optional<Url> parsed; // present for External and CustomScheme

  bool operator==(const WindowUrl& other) const { return kind == other.kind && text == other.text; }
};

// A text that parses as an absolute URL is external when its scheme is http or https and a custom
// scheme otherwise; anything else is a path inside the embedded assets.
WindowUrl classify_window_url(std::string_view text);

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// One window entry of the configuration. Only the fields the program sets or reads are spelled out
// with their meaning; every other one holds the toolkit's default.
struct WindowSettings {
  std::string label = "main";
  bool create = true;
  WindowUrl url{WindowUrl::Kind::AssetPath, "index.html", std::nullopt};
  std::string title = "Talvo Desktop";
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> theme;
  std::optional<Rgba> background_color;
  std::optional<std::string> parent;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool incognito = false;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<std::string> additional_browser_args;
  std::optional<bool> devtools;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_disabled = false;
  bool autofill = true;
  bool use_https_scheme = false;

  bool operator==(const WindowSettings&) const = default;
};

// The one entry of the program: the service's IDE page, built by the setup hook rather than by the
// toolkit at start-up. Fails with the URL parser's text when the origin does not parse.
std::expected<WindowSettings, std::string> main_window_entry(std::string_view service_origin);

}  // namespace talvo
