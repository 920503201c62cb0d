#include "platform/folders.hpp"

#include "platform/files.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace talvo::platform {

constexpr std::uint64_t kMaxUserDirsFileBytes = 64 * 1024;
namespace {

namespace fs = std::filesystem;

const char* const kNoHome = "Dossier personnel de l’utilisateur introuvable";

// An XDG base folder: the variable when it holds an absolute path (relative values are ignored, as
// the XDG rules ask), otherwise the default under the home folder.
std::expected<fs::path, std::string> xdg_base(const FolderEnvironment& environment, const char* variable,
                                              const fs::path& default_under_home) {
  if (auto value = environment.env(variable); value && !value->empty() && (*value)[0] == '/') {
    return fs::path(*value);
  }
  auto home = home_dir(environment);
  if (!home) return std::unexpected(home.error());
  return *home / default_under_home;
}

// The value of XDG_DESKTOP_DIR in a user-dirs.dirs text: "$HOME/..." or an absolute path, in double
// quotes, backslashes escaping the next character. The last valid line wins.
std::optional<fs::path> desktop_from_user_dirs(std::string_view text, const fs::path& home) {
  std::optional<fs::path> found;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;

    auto skip_blanks = [&line] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    constexpr std::string_view key = "XDG_DESKTOP_DIR";
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    skip_blanks();
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    skip_blanks();
    if (line.empty() || line.front() != '"') continue;
    line.remove_prefix(1);

    bool relative_to_home = false;
    if (line.starts_with("$HOME")) {
      std::string_view rest = line.substr(5);
      if (rest.empty() || (rest.front() != '/' && rest.front() != '"')) continue;
      relative_to_home = true;
      line = rest;
    } else if (line.empty() || line.front() != '/') {
      continue;
    }
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\' && i + 1 < line.size()) c = line[++i];
      value += c;
    }
    if (!closed) continue;
    if (relative_to_home) {
      std::string joined = home.string();
      while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
      found = fs::path(joined + value);
    } else {
      found = fs::path(value);
    }
  }
  return found;
}

std::optional<std::string> home_from_passwd() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(result->pw_dir);
}

}  // namespace

std::expected<fs::path, std::string> home_dir(const FolderEnvironment& environment) {
  if (auto home = environment.env("HOME"); home && !home->empty() && (*home)[0] == '/') return fs::path(*home);
  if (environment.home_from_user_database) {
    if (auto home = environment.home_from_user_database(); home && !home->empty() && (*home)[0] == '/') {
      return fs::path(*home);
    }
  }
  return std::unexpected(std::string(kNoHome));
}

std::expected<fs::path, std::string> roaming_data_dir(const FolderEnvironment& environment,
                                                      std::string_view identifier) {
  auto base = xdg_base(environment, "XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base / fs::path(std::string(identifier));
}

std::expected<fs::path, std::string> local_data_dir(const FolderEnvironment& environment,
                                                    std::string_view identifier) {
  auto base = xdg_base(environment, "XDG_DATA_HOME", fs::path(".local") / "share");
  if (!base) return base;
  return *base / fs::path(std::string(identifier));
}

std::expected<fs::path, std::string> desktop_dir(const FolderEnvironment& environment) {
  auto home = home_dir(environment);
  if (!home) return home;
  if (auto config = xdg_base(environment, "XDG_CONFIG_HOME", ".config"); config && environment.read_text) {
    if (auto text = environment.read_text(*config / "user-dirs.dirs")) {
      if (auto desktop = desktop_from_user_dirs(*text, *home)) return *desktop;
    }
  }
  return *home / "Desktop";
}

const FolderEnvironment& system_folder_environment() {
  // Never destroyed: threads may still find folders while the program exits.
  static const FolderEnvironment* environment = new FolderEnvironment{
      [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      home_from_passwd,
      // "user-dirs.dirs" holds a few lines: a larger file is left aside as an unreadable one is.
      [](const fs::path& file) -> std::optional<std::string> {
        auto read = read_whole_file(file, kMaxUserDirsFileBytes);
        if (!read) return std::nullopt;
        return std::move(*read);
      },
  };
  return *environment;
}

std::expected<fs::path, std::string> roaming_data_dir(std::string_view identifier) {
  return roaming_data_dir(system_folder_environment(), identifier);
}
std::expected<fs::path, std::string> local_data_dir(std::string_view identifier) {
  return local_data_dir(system_folder_environment(), identifier);
}
std::expected<fs::path, std::string> home_dir() { return home_dir(system_folder_environment()); }
std::expected<fs::path, std::string> desktop_dir() { return desktop_dir(system_folder_environment()); }

std::expected<std::filesystem::path, std::string> executable_dir() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message() + " (os error " + std::to_string(error.value()) + ")");
  return self.parent_path();
}

}  // namespace talvo::platform
