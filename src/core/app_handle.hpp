#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/locked.hpp"
#include "core/menu.hpp"
#include "platform/folders.hpp"

namespace talvo {

// One cookie of the main web view, as the web view reports it.
struct WebCookie {
  std::string name;
  std::string value;
  bool secure = false;
  bool http_only = false;
};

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

  // The main web view's cookies for `url`, in the order the web view gives them; none when they
  // cannot be read (no web view, or the cookie store failed).
  virtual std::optional<std::vector<WebCookie>> main_web_view_cookies(const std::string& url) {
    (void)url;
    return std::nullopt;
  }
  // The address the main web view shows; none without one.
  virtual std::optional<std::string> main_web_view_uri() { return std::nullopt; }
  // Runs a script in the main web view's page; its result and errors are dropped.
  virtual void evaluate_in_main_web_view(const std::string& script) { (void)script; }

  // The application's resource folder: the folder of the running executable, where the build lays out
  // "resources/" and "sidecar/".
  virtual std::expected<std::filesystem::path, std::string> resource_dir() { return platform::executable_dir(); }
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// The application handle for threads that start before the shell exists; empty until the setup hook
// fills it.
using AppHandleSlot = std::shared_ptr<Locked<std::optional<AppHandlePtr>>>;

inline AppHandleSlot new_app_handle_slot() { return std::make_shared<Locked<std::optional<AppHandlePtr>>>(); }

}  // namespace talvo
