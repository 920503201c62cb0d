#pragma once

// Stand-ins for the PC the safety policy reads: a Windows-like environment and file system, so the
// Windows path rules run here with Windows inputs.

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "core/mission.hpp"
#include "operations/policy/context.hpp"
#include "platform/environment.hpp"
#include "platform/file_system.hpp"
#include "util/text.hpp"

namespace talvo::testing {

class FakeEnvironment final : public Environment {
 public:
  FakeEnvironment() = default;
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  void set(const std::string& name, const std::string& value) { vars_[name] = value; }
  void erase(const std::string& name) { vars_.erase(name); }
  std::optional<std::string> get(std::string_view name) const override {
    for (const auto& [key, value] : vars_)
      if (equals_ignore_ascii_case(key, name)) return value;
    return std::nullopt;
  }

 private:
  std::map<std::string, std::string> vars_;
};

// The usual Windows environment of the account "ana" on drive C:.
inline FakeEnvironment windows_environment() {
  return FakeEnvironment{{"SystemDrive", "C:"},
                         {"SystemRoot", "C:\\Windows"},
                         {"windir", "C:\\Windows"},
                         {"ProgramFiles", "C:\\Program Files"},
                         {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
                         {"ProgramData", "C:\\ProgramData"},
                         {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
                         {"USERPROFILE", "C:\\Users\\ana"},
                         {"LOCALAPPDATA", "C:\\Users\\ana\\AppData\\Local"},
                         {"APPDATA", "C:\\Users\\ana\\AppData\\Roaming"}};
}

// A Windows file system held in memory. Paths compare ignoring ASCII case; canonical paths come
// back with the verbatim prefix, as Windows gives them.
class FakeWindowsFs final : public FileSystem {
 public:
  enum class Kind { Directory, File, Link };

  void add(const std::string& path, Kind kind) { entries_[key(path)] = {path, kind}; }
  void add_dir(const std::string& path) { add(path, Kind::Directory); }
  void add_file(const std::string& path) { add(path, Kind::File); }
  void add_link(const std::string& path) { add(path, Kind::Link); }

  std::expected<std::string, std::string> canonical(const std::string& path) const override {
    auto found = entries_.find(key(path));
    if (found == entries_.end()) return std::unexpected(std::string("Le fichier spécifié est introuvable. (os error 2)"));
    return "\\\\?\\" + found->second.first;
  }
  bool is_reparse_point(const std::string& path) const override { return kind_of(path) == Kind::Link; }
  bool is_directory(const std::string& path) const override {
    auto kind = kind_of(path);
    return kind == Kind::Directory || kind == Kind::Link;
  }
  bool same_file(const std::string& a, const std::string& b) const override {
    return kind_of(a).has_value() && key(a) == key(b);
  }
  std::string join(const std::string& base, const std::string& tail) const override {
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    if (tail.size() >= 2 && sep(tail[0]) && sep(tail[1])) return tail;
    if (tail.size() >= 2 && tail[1] == ':') return tail;
    if (!tail.empty() && sep(tail[0])) {
      std::string b = strip_verbatim(base);
      return b.substr(0, b.find(':') == 1 ? 2 : 0) + tail;
    }
    std::string out = base;
    while (!out.empty() && sep(out.back())) out.pop_back();
    return out + "\\" + tail;
  }
  std::string file_name(const std::string& path) const override {
    std::string p = strip_verbatim(path);
    while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
    std::size_t at = p.find_last_of("\\/");
    std::string name = at == std::string::npos ? p : p.substr(at + 1);
    if (name == ".." || (name.size() == 2 && name[1] == ':')) return {};
    return name;
  }

 private:
  static std::string strip_verbatim(std::string p) {
    if (p.starts_with("\\\\?\\")) p = p.substr(4);
    return p;
  }
  static std::string key(const std::string& path) {
    std::string p = strip_verbatim(path);
    for (char& c : p)
      if (c == '/') c = '\\';
    while (p.size() > 3 && p.back() == '\\') p.pop_back();
    return ascii_lower(p);
  }
  std::optional<Kind> kind_of(const std::string& path) const {
    auto found = entries_.find(key(path));
    if (found == entries_.end()) return std::nullopt;
    return found->second.second;
  }
  std::map<std::string, std::pair<std::string, Kind>> entries_;
};

// A check context on a fixed clock whose availability verdict the test sets.
struct CheckHarness {
  const Environment& env;
  const FileSystem& fs;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  bool available = true;

  CheckContext context() {
    return CheckContext{PathContext{env, fs, "fr.talvo.desktop.test"}, [this] { return now; },
                        [this](const Availability&) { return available; }};
  }
};

}  // namespace talvo::testing
