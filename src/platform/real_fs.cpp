#include "platform/real_fs.hpp"

#include <filesystem>
#include <system_error>

namespace talvo::platform {

namespace fs = std::filesystem;

std::expected<std::string, std::string> RealFileSystem::canonical(const std::string& path) const {
  std::error_code ec;
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory).message());
  fs::path result = fs::canonical(fs::path(path), ec);
  if (ec) return std::unexpected(ec.message());
  return result.string();
}

bool RealFileSystem::is_reparse_point(const std::string& path) const {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(fs::path(path), ec);
  return !ec && fs::is_symlink(status);
}

bool RealFileSystem::is_directory(const std::string& path) const {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec) && !ec;
}

bool RealFileSystem::same_file(const std::string& a, const std::string& b) const {
  std::error_code ec;
  bool same = fs::equivalent(fs::path(a), fs::path(b), ec);
  return !ec && same;
}

std::string RealFileSystem::join(const std::string& base, const std::string& tail) const {
  return (fs::path(base) / fs::path(tail)).string();
}

std::string RealFileSystem::file_name(const std::string& path) const {
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == ".." || name == "/") return {};
  return std::string(name);
}

const FileSystem& real_file_system() {
  // Never destroyed: threads may still use it while the program exits.
  static const RealFileSystem* file_system = new RealFileSystem();
  return *file_system;
}

}  // namespace talvo::platform
