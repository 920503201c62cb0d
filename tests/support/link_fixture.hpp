#pragma once

// What the service-link and mission tests share: per-test data folders (HOME and the XDG folders
// pointed at a fresh temporary folder), a State whose client talks to a fake service, and a fake
// application handle with a scriptable web view.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/autorisations.hpp"
#include "core/state.hpp"
#include "platform/http_client.hpp"

namespace talvo::testing {

// Points HOME, XDG_CONFIG_HOME and XDG_DATA_HOME at a fresh folder for the test's lifetime.
class TempHome {
 public:
  TempHome() {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("talvo-link-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(home());
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* old = ::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  // Where the program keeps the permission files and preferences (test identifier).
  std::filesystem::path roaming() const { return root_ / "config" / "fr.talvo.desktop.test"; }
  std::filesystem::path permissions() const { return roaming() / "autorisations"; }
  std::filesystem::path preferences() const { return roaming() / "preferences"; }
  std::filesystem::path backups() const { return root_ / "data" / "fr.talvo.desktop.test" / "sauvegardes"; }
  // A new folder under the home folder.
  std::filesystem::path folder(const std::string& name) const {
    std::filesystem::path path = home() / name;
    std::filesystem::create_directories(path);
    return path;
  }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The bytes of every file kept beside the permission file `file` because it could not be read
// ("<file name>.illisible-…"), sorted.
inline std::vector<std::string> kept_unreadable(const std::filesystem::path& file) {
  std::vector<std::string> kept;
  const std::string prefix = file.filename().string() + "." + std::string(kUnreadableKeptTag) + "-";
  std::error_code missing;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), missing)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    kept.push_back(bytes.str());
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// A State on the real client, talking to `base_url`.
inline State client_state(const std::string& base_url) {
  auto jar = platform::new_cookie_jar();
  auto client = platform::new_http_client(jar);
  return new_state(client ? *client : nullptr, jar, base_url);
}

// Signed in with control enabled as `account`.
inline void sign_in(const State& state, const std::string& account = "acc-1", const std::string& email = "a@b.fr") {
  state.account_id->set(account);
  state.account_email->set(email);
  state.signed_in->set(true);
  state.control_enabled->set(true);
}

// An application handle with a menu bar and a web view whose cookies, address and scripts tests
// control and observe.
struct FakeWebView final : AppHandle {
  std::mutex mutex;
  std::optional<MenuBar> bar;
  bool alive = true;
  // Successive cookie reads take the front list while more than one is queued.
  std::vector<std::optional<std::vector<WebCookie>>> cookie_reads{std::vector<WebCookie>{}};
  std::vector<std::string> cookie_urls;
  std::optional<std::string> uri;
  std::vector<std::string> scripts;

  void set_cookies(std::optional<std::vector<WebCookie>> cookies) {
    std::lock_guard lock(mutex);
    cookie_reads = {std::move(cookies)};
  }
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
  bool main_window_alive() override {
    std::lock_guard lock(mutex);
    return alive;
  }
  std::optional<std::vector<WebCookie>> main_web_view_cookies(const std::string& url) override {
    std::lock_guard lock(mutex);
    cookie_urls.push_back(url);
    auto read = cookie_reads.front();
    if (cookie_reads.size() > 1) cookie_reads.erase(cookie_reads.begin());
    return read;
  }
  std::optional<std::string> main_web_view_uri() override {
    std::lock_guard lock(mutex);
    return uri;
  }
  void evaluate_in_main_web_view(const std::string& script) override {
    std::lock_guard lock(mutex);
    scripts.push_back(script);
  }
};

inline WebCookie session_cookie(std::string value, bool secure = true, bool http_only = true) {
  return WebCookie{"corvane_auth", std::move(value), secure, http_only};
}

}  // namespace talvo::testing
