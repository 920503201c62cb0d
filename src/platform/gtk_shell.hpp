#pragma once

// platform/: everything the operating system or a toolkit gives (processes and jobs, folders, files,
// dialogs, the GTK/WebKit shell, the HTTP client). It implements the small interfaces the layers above
// declare and includes nothing else of theirs.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/context.hpp"
#include "core/app_handle.hpp"
#include "core/shell_port.hpp"

namespace talvo::platform {

// Runs `work` on the event-loop thread and waits for it; at once when called on that thread. False
// (and `work` not run) when no event loop runs.
bool run_on_loop(const std::function<void()>& work);

// The application shell on GTK 3 and WebKitGTK: one event loop, the menu bar, the main window.
struct ShellHandlers {
  // Runs once when the loop starts; an error ends the program.
  std::function<std::expected<void, std::string>(ShellPort&)> setup;
  std::function<void(const std::string& item_id)> menu_event;
  std::function<void()> main_window_destroyed;
};

// Runs the event loop until the main window is gone. An error when the toolkit cannot start or the
// setup hook fails.
std::expected<void, std::string> run_shell(AppContext context, ShellHandlers handlers);

// Test programs only: called on the event loop after each menu activation with every check item's
// id and whether it is checked, as the toolkit shows it.
void set_menu_observer(std::function<void(const std::vector<std::pair<std::string, bool>>&)> observer);

// Test programs only: runs the toolkit's event loop with no window, so dialogs can be shown alone;
// `started` runs on the loop once it turns. Returns after `quit_event_loop`.
std::expected<void, std::string> run_bare_event_loop(const std::function<void()>& started);
// Ends the running event loop (the shell's or the bare one) from any thread; `run_shell` then returns.
void quit_event_loop();

}  // namespace talvo::platform
