#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/state.hpp"

namespace talvo {

// The account's duration file: "preferences/{id in URL-safe base64}.duree-tout" in the roaming data
// folder; none when that folder cannot be resolved. Creates nothing.
std::optional<std::filesystem::path> duration_preference_path(const AppHandlePtr& app, std::string_view account_id);

// The minutes a duration file's text stands for: 60 unless, once trimmed, it is one of the offered
// values in unsigned decimal.
std::uint32_t read_duration_text(std::optional<std::string_view> text);

// At sign-in: the account's stored duration (60 when missing or invalid) into the slot and the menu.
void restore_whole_pc_duration(const AppHandlePtr& app, const State& state);

}  // namespace talvo
