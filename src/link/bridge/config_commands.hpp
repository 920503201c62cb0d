#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "core/state.hpp"
#include "link/bridge/messages.hpp"
#include "operations/node_worker.hpp"
#include "platform/dialogs.hpp"
#include "util/json.hpp"

namespace talvo {

inline constexpr std::string_view kFolderPickerTitle = "Talvo — dossier à autoriser";
inline constexpr std::string_view kConsentTitle = "Talvo Desktop — autoriser ce dossier ?";

// What the configuration commands use of the PC besides `State`; tests replace each piece.
struct ConfigCommandEnvironment {
  // The folder picker and the consent question.
  std::shared_ptr<Dialogs> dialogs;
  // The user's Desktop folder, or the error text.
  std::function<std::expected<std::filesystem::path, std::string>()> desktop_dir;
  // Whether a schedule allows work now.
  std::function<bool(const Availability&)> available_now;
  std::function<std::expected<Json, std::string>(const AppHandlePtr&, const State&, Grant)> start_mission;
  // The most the one-shot journal worker may take before it is ended.
  std::chrono::milliseconds journal_worker_limit{kJournalWorkerLimit};
};

// The program's own: the toolkit's dialogs, the XDG desktop folder, the local clock's schedule verdict
// and the real mission start.
ConfigCommandEnvironment program_config_command_environment();

// Runs one configuration command sent by the service, on the calling (control-loop) thread: "stop",
// "undo", "keep", "folder", "oublier" or "authorize". None on success, else the French error text
// that goes back to the service.
std::optional<std::string> handle_config_command(const AppHandlePtr& app, const State& state,
                                                 const ConfigCommand& command);
std::optional<std::string> handle_config_command(const AppHandlePtr& app, const State& state,
                                                 const ConfigCommand& command, const ConfigCommandEnvironment& env);

}  // namespace talvo
