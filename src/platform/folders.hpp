#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::platform {

// The per-user folders of the current user. The application data folders are followed by the
// application identifier (a reverse-domain name). Errors are French sentences for the user.
//
// roaming data: $XDG_CONFIG_HOME (default ~/.config) / identifier
// local data:   $XDG_DATA_HOME (default ~/.local/share) / identifier
// home:         $HOME (the password database when HOME is unset)
// desktop:      XDG_DESKTOP_DIR from user-dirs.dirs, otherwise ~/Desktop
std::expected<std::filesystem::path, std::string> roaming_data_dir(std::string_view identifier);
std::expected<std::filesystem::path, std::string> local_data_dir(std::string_view identifier);
std::expected<std::filesystem::path, std::string> home_dir();
std::expected<std::filesystem::path, std::string> desktop_dir();

// The folder of the running executable, or the system's error text.
std::expected<std::filesystem::path, std::string> executable_dir();

// The same lookups over an injected environment, for tests. `env` answers a variable's value or
// nothing; `read_text` answers a file's content or nothing.
struct FolderEnvironment {
  std::function<std::optional<std::string>(const char*)> env;
  std::function<std::optional<std::string>()> home_from_user_database;
  std::function<std::optional<std::string>(const std::filesystem::path&)> read_text;
};

std::expected<std::filesystem::path, std::string> roaming_data_dir(const FolderEnvironment& environment,
                                                                   std::string_view identifier);
std::expected<std::filesystem::path, std::string> local_data_dir(const FolderEnvironment& environment,
                                                                 std::string_view identifier);
std::expected<std::filesystem::path, std::string> home_dir(const FolderEnvironment& environment);
std::expected<std::filesystem::path, std::string> desktop_dir(const FolderEnvironment& environment);

// The environment of this process.
const FolderEnvironment& system_folder_environment();

}  // namespace talvo::platform
