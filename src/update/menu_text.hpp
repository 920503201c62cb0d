#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"

namespace talvo {

// True while an interactive update flow runs: set by an atomic exchange when a flow starts, cleared
// when it finishes.
extern std::atomic<bool> update_in_progress;

inline constexpr std::string_view kUpdateItemText = "Mettre à jour…";
// "Mettre à jour vers {version}…"
std::string update_available_text(std::string_view version);
// "Téléchargement de la mise à jour… {pct} %"
std::string download_progress_text(std::uint64_t pct);

// Rewrites the label of the first direct item of the menu bar whose id is "update", when it is a
// plain text item; nothing without a menu bar or such an item. Waits for the event loop.
void set_update_menu_text(AppHandle& app, std::string_view text);

}  // namespace talvo
