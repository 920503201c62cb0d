#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/locked.hpp"
#include "core/menu.hpp"

namespace talvo {

// What the rest of the program may ask of the running application shell, from any thread. The shell
// carries each request out on its event-loop thread and the caller waits for it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Edits the application's menu bar; the shell shows the result. False when there is no menu bar
  // (before the setup hook set it, or after the event loop ended).
  virtual bool update_menu(const std::function<void(MenuBar&)>& edit) = 0;
  // A copy of the menu bar as it stands, none without one.
  virtual std::optional<MenuBar> menu() = 0;
  // Whether the main window (and its web view) still exists.
  virtual bool main_window_alive() = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// The application handle for threads that start before the shell exists; empty until the setup hook
// fills it.
using AppHandleSlot = std::shared_ptr<Locked<std::optional<AppHandlePtr>>>;

inline AppHandleSlot new_app_handle_slot() { return std::make_shared<Locked<std::optional<AppHandlePtr>>>(); }

}  // namespace talvo
