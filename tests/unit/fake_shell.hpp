#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/shell_port.hpp"

namespace talvo::testing {

// An application handle over a plain menu bar.
struct FakeAppHandle final : AppHandle {
  std::mutex mutex;
  std::optional<MenuBar> bar;
  bool alive = true;
  bool update_menu(const std::function<void(MenuBar&)>& edit) override {
    std::lock_guard lock(mutex);
    if (!bar) return false;
    edit(*bar);
    return true;
  }
  std::optional<MenuBar> menu() override {
    std::lock_guard lock(mutex);
    return bar;
  }
  bool main_window_alive() override { return alive; }
};

}  // namespace talvo::testing
