#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace talvo {

// The few file-system facts the safety policy reads, plus the platform's path syntax. Paths are
// UTF-8 text. Nothing here creates or changes anything on disk.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The final, absolute form of an existing path; the system's error text otherwise.
  virtual std::expected<std::string, std::string> canonical(const std::string& path) const = 0;
  // True when the path itself (not its target) is a junction or a symbolic link; false when it is
  // not, does not exist or cannot be examined.
  virtual bool is_reparse_point(const std::string& path) const = 0;
  // True when the path names an existing directory (links followed).
  virtual bool is_directory(const std::string& path) const = 0;
  // True when both paths exist and name the same file.
  virtual bool same_file(const std::string& a, const std::string& b) const = 0;
  // The platform's joining of `tail` onto `base` (an absolute `tail` replaces `base`).
  virtual std::string join(const std::string& base, const std::string& tail) const = 0;
  // The last component of a path; empty when it has none (a drive or file-system root, "..").
  virtual std::string file_name(const std::string& path) const = 0;
};

}  // namespace talvo
