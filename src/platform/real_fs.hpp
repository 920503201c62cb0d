#pragma once

#include "platform/file_system.hpp"

namespace talvo::platform {

// The real file system. A symbolic link stands for a Windows reparse point; only '/' separates
// path components.
class RealFileSystem final : public FileSystem {
 public:
  std::expected<std::string, std::string> canonical(const std::string& path) const override;
  bool is_reparse_point(const std::string& path) const override;
  bool is_directory(const std::string& path) const override;
  bool same_file(const std::string& a, const std::string& b) const override;
  std::string join(const std::string& base, const std::string& tail) const override;
  std::string file_name(const std::string& path) const override;
};

const FileSystem& real_file_system();

}  // namespace talvo::platform
