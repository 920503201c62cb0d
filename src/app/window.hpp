#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "app/services.hpp"
#include "core/shell_port.hpp"
#include "core/state.hpp"

namespace talvo {

// The main web view's user agent.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 "
    "Safari/537.36 Edg/141.0.0.0 talvo-desktop/0.7.1";

inline constexpr std::string_view kAppTitle = "Talvo Desktop";
inline constexpr std::string_view kWithdrawnNotice =
    "Mission arrêtée et permissions retirées. Le journal des changements reste disponible (garder ou restaurer) "
    "dans Talvo.";

// Setup hook: menu bar, application handle into the slot, main window, service threads; stops at
// the first error.
std::expected<void, std::string> setup_app(ShellPort& shell, const AppHandleSlot& slot, const State& state,
                                           const Services& services);

// What the menu items do; the handler picks one by the item's id.
class MenuActions {
 public:
  virtual ~MenuActions() = default;
  virtual void withdraw() = 0;
  virtual void grant_whole_pc() = 0;
  virtual void update() = 0;
  virtual void choose_duration(std::uint32_t minutes) = 0;
};

// "retirer", "tout", "update", "duree-{0|60|480|1440|10080}"; any other id does nothing.
void dispatch_menu_event(std::string_view item_id, MenuActions& actions);

// The menu handler: the actions on threads of their own, a duration choice on the calling thread.
void handle_menu_event(const AppHandlePtr& app, const State& state, const Services& services,
                       std::string_view item_id);

// After the main window is destroyed: clear the grant, stop everything here, cancel on a thread.
void handle_window_destroyed(const State& state, const Services& services);

void run_withdraw_action(const AppHandlePtr& app, const State& state, const Services& services);
void run_grant_whole_pc_action(const AppHandlePtr& app, const State& state, const Services& services);
// The warning shown when the withdrawal could not empty the permission file.
std::string withdrawal_failed_text(std::string_view system_text);

void run_shutdown_cancel(const State& state, const Services& services);

}  // namespace talvo
