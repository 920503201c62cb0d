#pragma once

// An application handle whose resource folder the test chooses: the folder laid out by the build with
// the fake Node worker of tests/fixtures (resources/node.exe and sidecar/worker.mjs), or the program's
// own folder with the real worker. Its resolution can be made to fail.

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>

#include "core/app_handle.hpp"

namespace talvo::testing {

struct ResourceApp final : AppHandle {
  explicit ResourceApp(std::filesystem::path folder) : dir(std::move(folder)) {}
  std::filesystem::path dir;
  std::atomic<bool> unresolvable{false};

  bool update_menu(const std::function<void(MenuBar&)>&) override { return false; }
  std::optional<MenuBar> menu() override { return std::nullopt; }
  bool main_window_alive() override { return true; }
  std::expected<std::filesystem::path, std::string> resource_dir() override {
    if (unresolvable) return std::unexpected(std::string("Dossier des ressources introuvable"));
    return dir;
  }
};

// The program folder whose worker is the fake one.
inline std::filesystem::path fake_worker_app_dir() { return TALVO_FAKE_WORKER_APP_DIR; }

}  // namespace talvo::testing
