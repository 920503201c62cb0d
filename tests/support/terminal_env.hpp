#pragma once

// The shells the terminal tests run: real bash, and the fake pwsh and cmd scripts of
// tests/fixtures/shells, which check the exact arguments they receive. Found through PATH and
// ComSpec, as the program finds them.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <chrono>
#include <thread>

#include "util/uuid.hpp"

namespace talvo::testing {

inline std::filesystem::path fake_shells_dir() {
  return std::filesystem::path(TALVO_SOURCE_DIR) / "tests" / "fixtures" / "shells";
}

// PATH: the fake shells, then the system folders (real bash); ComSpec: the fake cmd.
inline void use_test_shells() {
  const std::string path = fake_shells_dir().string() + ":/usr/local/bin:/usr/bin:/bin";
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("ComSpec", (fake_shells_dir() / "cmd").c_str(), 1);
}

// A fresh folder under the system's temporary folder, removed at the end.
struct TempFolder {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("talvo-term-" + new_uuid_v4());
  TempFolder() { std::filesystem::create_directories(path); }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Alive and not a zombie.
inline bool process_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

inline bool gone_within(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!process_running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !process_running(pid);
}

// The pid a command wrote into `file`, waiting for it to appear.
inline int pid_from(const std::filesystem::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::string text = read_text(file);
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace talvo::testing
