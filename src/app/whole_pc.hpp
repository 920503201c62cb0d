#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/autorisations.hpp"
#include "core/state.hpp"
#include "core/whole_pc_duration.hpp"

namespace talvo {

inline constexpr std::string_view kSignInFirstText =
    "Connectez d'abord Talvo Desktop à votre compte (la page de connexion s'ouvre dans votre navigateur).";
inline constexpr std::string_view kMissionRunningText =
    "Une mission est en cours : arrêtez-la avant de changer les permissions.";

// The success text of the whole-PC grant.
std::string whole_pc_granted_text(std::string_view account_email, std::uint32_t minutes);

// The permission put in force by the whole-PC grant, and the record it stores for `profile`.
Grant whole_pc_grant();
Autorisation whole_pc_record(const std::filesystem::path& profile);

// What the grant reads of the PC besides `State`; tests replace the pieces.
struct WholePcEnvironment {
  // The user's profile folder, or the resolver's error text.
  std::function<std::expected<std::filesystem::path, std::string>()> profile_dir;
  // The protected zone a canonical folder lies in, or none.
  std::function<std::optional<std::string>(const std::string&)> protected_zone;
  std::function<std::expected<std::filesystem::path, std::string>()> permission_folder;
  std::function<std::expected<Json, std::string>(const State&, Grant)> start_mission;
};
WholePcEnvironment system_whole_pc_environment(const AppHandlePtr& app);

// "Tout autoriser sur ce PC": stores and puts in force the whole-PC permission and starts its
// mission when the schedule allows. The success text, or the refusal.
std::expected<std::string, std::string> grant_whole_pc(const AppHandlePtr& app, const State& state);
std::expected<std::string, std::string> grant_whole_pc(const WholePcEnvironment& env, const State& state);

// A duration chosen in the menu: the slot, the check marks, the account's file, and a running
// whole-PC mission re-armed from now.
void set_whole_pc_duration(const AppHandlePtr& app, const State& state, std::uint32_t minutes);

}  // namespace talvo
