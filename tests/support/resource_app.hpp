#pragma once

// An application handle whose resource folder the test chooses (a folder laid out with fake helpers,
// or the program's own build folder with the real ones). Its resolution can be made to fail.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/app_handle.hpp"

namespace talvo::testing {

struct ResourceApp final : AppHandle {
  explicit ResourceApp(std::filesystem::path folder) : folder(std::move(folder)) {}
  bool update_menu(const std::function<void(MenuBar&)>&) override { return false; }
  std::optional<MenuBar> menu() override { return std::nullopt; }
  bool main_window_alive() override { return true; }
  std::expected<std::filesystem::path, std::string> resource_dir() override {
    if (unresolvable) return std::unexpected(std::string("Dossier des ressources introuvable"));
    return folder;
  }
  std::filesystem::path folder;
  std::atomic<bool> unresolvable{false};
};

}  // namespace talvo::testing
