#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "config/build_settings.hpp"
#include "config/page_assets.hpp"
#include "config/permissions.hpp"
#include "platform/icon_image.hpp"
#include "util/semver.hpp"

namespace talvo {

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig configuration;
  std::unique_ptr<PageAssets> asset_provider;
  std::optional<platform::RgbaImage> default_window_icon;
  std::optional<std::vector<unsigned char>> app_icon;  // none
  PackageDetails package_details;
  std::shared_ptr<const CommandAuthority> runtime_authority;
  std::optional<std::vector<std::string>> plugin_scripts;  // none
};

// A non-positive metric becomes 32.
std::pair<std::uint32_t, std::uint32_t> large_icon_size(int metric_width, int metric_height);

// The icon group's image for `size`: the exact size when present, otherwise the smallest larger one,
// otherwise the largest; then scaled to the size asked.
std::optional<platform::RgbaImage> load_default_window_icon(std::span<const IconImage> images, int metric_width,
                                                            int metric_height);

// Builds the whole context from the compiled constants; the error is the failing parser's text.
std::expected<AppContext, std::string> create_generated_context(PageAssets assets, const BuildSettings& settings);

// Body of the creation thread: builds the context from the compiled settings.
std::expected<AppContext, std::string> run_context_creation(PageAssets assets);

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr const char* kContextFailureLine = "the generated context failed during its creation";

// Start-up's side: runs the creation on a thread with an 8 MiB stack and waits for it. A failure
// (an error or an exception of the creation) writes one line to the error output and ends the process
// with status 101.
AppContext create_context_or_exit(PageAssets assets);
// The same with another creation than run_context_creation.
AppContext create_context_or_exit(PageAssets assets,
                                  const std::function<std::expected<AppContext, std::string>(PageAssets)>& create);

}  // namespace talvo
