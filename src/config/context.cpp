#include "config/context.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/threads.hpp"

namespace talvo {

std::pair<std::uint32_t, std::uint32_t> large_icon_size(int metric_width, int metric_height) {
  return {metric_width > 0 ? static_cast<std::uint32_t>(metric_width) : 32u,
          metric_height > 0 ? static_cast<std::uint32_t>(metric_height) : 32u};
}

std::optional<platform::RgbaImage> load_default_window_icon(std::span<const IconImage> images, int metric_width,
                                                            int metric_height) {
  if (images.empty()) return std::nullopt;
  auto [width, height] = large_icon_size(metric_width, metric_height);
  const unsigned wanted = std::max(width, height);
  const IconImage* pick = nullptr;
  for (const auto& image : images)
    if (image.size >= wanted && (!pick || image.size < pick->size)) pick = &image;
  if (!pick)
    for (const auto& image : images)
      if (!pick || image.size > pick->size) pick = &image;
  return platform::decode_png_rgba(pick->png, width, height);
}

std::expected<AppContext, std::string> create_generated_context(PageAssets assets, const BuildSettings& settings) {
  auto configuration = build_app_config(settings.service_origin, settings.app_identifier, settings.updater_pubkey);
  if (!configuration) return std::unexpected(configuration.error());
  AppContext context;
  context.configuration = std::move(*configuration);
  context.asset_provider = std::make_unique<PageAssets>(assets);
  auto [metric_width, metric_height] = platform::system_large_icon_metrics();
  context.default_window_icon = load_default_window_icon(compiled_icon_images(), metric_width, metric_height);
  auto version = parse_semver("0.7.1");
  if (!version) return std::unexpected(version.error());
  context.package_details = PackageDetails{"Talvo Desktop", std::move(*version), "", "", "talvo-desktop"};
  context.runtime_authority = std::make_shared<const CommandAuthority>(build_manifest_map(), build_resolved_access());
  return context;
}

std::expected<AppContext, std::string> run_context_creation(PageAssets assets) {
  return create_generated_context(assets, build_settings());
}

AppContext create_context_or_exit(PageAssets assets) {
  return create_context_or_exit(std::move(assets), &run_context_creation);
}

AppContext create_context_or_exit(PageAssets assets,
                                  const std::function<std::expected<AppContext, std::string>(PageAssets)>& create) {
  std::optional<std::expected<AppContext, std::string>> result;
  auto ran = platform::run_on_thread_with_stack(kContextThreadStack, "gen-context",
                                                [&] { result.emplace(create(std::move(assets))); });
  if (!ran && !ran.error().started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", ran.error().text.c_str());
    std::exit(101);
  }
  // An exception of the creation counts as its failure.
  if (!ran || !result || !*result) {
    std::fprintf(stderr, "%s\n", kContextFailureLine);
    std::exit(101);
  }
  return std::move(**result);
}

}  // namespace talvo
