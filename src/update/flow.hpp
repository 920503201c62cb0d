#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "core/app_handle.hpp"
#include "core/state.hpp"
#include "platform/dialogs.hpp"
#include "platform/message_box.hpp"
#include "update/component.hpp"
#include "util/semver.hpp"

namespace talvo {

// Everything the silent check and the interactive flow work with.
struct UpdateContext {
  AppConfig config;  // the compiled configuration: the "updater" settings
  SemVer current_version;
  std::string service_base_url;  // names the download page of the missing-key text
  UpdaterEnvironment updater;
  // The interactive flow only.
  State state;
  std::function<bool(const State&)> mission_in_progress;
  std::function<void(const State&)> stop_everything;
  std::shared_ptr<Dialogs> dialogs;
  std::function<void(MessageLevel, const std::string&, const std::string&)> show_message;
  // The silent check only: how its thread waits before checking.
  std::function<void(std::chrono::seconds)> sleep;
};

inline constexpr std::chrono::seconds kSilentCheckDelay{20};
inline constexpr std::string_view kUpdateTitle = "Talvo Desktop — mise à jour";

// Body of the thread that the setup hook starts once: waits 20 s, then checks silently.
void run_delayed_update_check(const AppHandlePtr& app, const UpdateContext& context);
// Relabels the update item "Mettre à jour vers {version}…" when a newer version exists and no flow
// runs; every other outcome leaves no trace.
void check_for_update_silently(const AppHandlePtr& app, const UpdateContext& context);

// The flow started by the update item: check, question, download with its progress in the item,
// verification, and the installer; one message box for every outcome but the user's refusal. A second
// flow while one runs does nothing.
void run_interactive_update(const AppHandlePtr& app, const UpdateContext& context);

// The download's progress in the update item: each chunk adds to the count; with a known, non-zero
// total the item shows the percentage whenever its 5-point bucket changes.
class DownloadProgress {
 public:
  explicit DownloadProgress(AppHandlePtr app) : app_(std::move(app)) {}
  void report_download_progress(std::size_t chunk_length, std::optional<std::uint64_t> total);

 private:
  AppHandlePtr app_;
  std::uint64_t received_ = 0;
  std::uint64_t last_bucket_ = UINT64_MAX;
};

// The text without the full stops at its end.
std::string without_final_full_stops(std::string_view text);

}  // namespace talvo
