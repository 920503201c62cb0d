#pragma once

#include <expected>
#include <functional>
#include <string>

#include "config/app_config.hpp"
#include "config/window_settings.hpp"
#include "core/app_handle.hpp"
#include "core/menu.hpp"
#include "util/url.hpp"

namespace talvo {

// What the setup hook does with the shell, on the event-loop thread.
class ShellPort {
 public:
  virtual ~ShellPort() = default;
  virtual AppHandlePtr handle() = 0;
  virtual const AppConfig& config() = 0;
  virtual std::expected<void, std::string> set_menu(const MenuBar& bar) = 0;
  // The main window from `entry`, with the web view's user agent and its navigation handler (true
  // lets a navigation go on).
  virtual std::expected<void, std::string> create_main_window(const WindowSettings& entry,
                                                             const std::string& user_agent,
                                                             std::function<bool(const Url&)> navigation) = 0;
};

}  // namespace talvo
