#pragma once

// The fake UI-automation helper of tests/fixtures/uia, laid out as "resources/talvo-uia.exe" in a
// resource folder of its own: the test chooses each reply and reads back each request.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "support/resource_app.hpp"
#include "support/terminal_env.hpp"
#include "util/json.hpp"

namespace talvo::testing {

struct FakeUiaHelper {
  // `installed` false leaves the resource folder without the helper.
  explicit FakeUiaHelper(bool installed = true) {
    std::filesystem::create_directories(dir());
    if (installed) {
      std::filesystem::create_symlink(
          std::filesystem::path(TALVO_SOURCE_DIR) / "tests" / "fixtures" / "uia" / "talvo-uia.exe",
          dir() / "talvo-uia.exe");
    }
  }

  std::filesystem::path dir() const { return folder.path / "resources"; }

  // What the helper does for the `call`-th request, or for every request without its own.
  void reply(const std::string& bytes, std::optional<int> call = std::nullopt) const { write("reply", bytes, call); }
  void reply_json(const Json& value, std::optional<int> call = std::nullopt) const { reply(value.dump(), call); }
  void exit_code(int code, std::optional<int> call = std::nullopt) const { write("exit", std::to_string(code), call); }
  // "flood", "hang" or "block".
  void mode(const std::string& name, std::optional<int> call = std::nullopt) const { write("mode", name, call); }
  void release() const { write("release", "", std::nullopt); }

  int requests() const {
    const std::string text = read_text(dir() / "count");
    return text.empty() ? 0 : std::stoi(text);
  }
  std::string argument(int call) const { return read_text(dir() / ("argument-" + std::to_string(call))); }
  std::string request_text(int call) const { return read_text(dir() / ("request-" + std::to_string(call))); }
  Json request(int call) const { return Json::parse(request_text(call)); }
  int argc(int call) const { return std::stoi(read_text(dir() / ("argc-" + std::to_string(call)))); }
  // The process of the `call`-th request, waiting for it to start.
  int pid(int call) const { return pid_from(dir() / ("pid-" + std::to_string(call))); }

  TempFolder folder;
  std::shared_ptr<ResourceApp> app = std::make_shared<ResourceApp>(folder.path);

 private:
  void write(const std::string& name, const std::string& bytes, std::optional<int> call) const {
    const std::string file = call ? name + "-" + std::to_string(*call) : name;
    std::ofstream(dir() / file, std::ios::binary) << bytes;
  }
};

}  // namespace talvo::testing
