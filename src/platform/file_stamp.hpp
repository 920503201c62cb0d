#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvo::platform {

// What tells one version of a file from another without reading it: its device and inode, its size,
// and its modification and change times to the nanosecond.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// A whole file read through one open description, with its stamp.
struct StampedRead {
  std::string bytes;
  FileStamp stamp;  // taken after the read
  // The file did not change while it was read: the stamps before and after agree and the bytes read
  // are as many as its size.
  bool steady = false;
};

// How a file is read: the most bytes it may hold, and whether a symbolic link in its place is followed.
// Only a regular file is read, opened without waiting: a FIFO, a socket, a device or a folder in its
// place reads as unreadable at once, and so does a file larger than the bound (also one that grows
// past it while it is read); nothing beyond the bound is ever held.
struct ReadLimits {
  std::uint64_t max_bytes = 0;
  bool follow_links = true;
};

// The stamp of the file at `path` (links followed); none when it cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The file at `path` read as `limits` say; none when it cannot be read.
std::optional<StampedRead> read_file_stamped(const std::filesystem::path& path, const ReadLimits& limits);
// The same, with the reason when it cannot be read: the system's error number, EINVAL for a file that
// is not a regular file, EFBIG for one larger than the bound.
std::expected<StampedRead, int> read_file_checked(const std::filesystem::path& path, const ReadLimits& limits);

// A folder opened once: its entries are listed, and files below it stamped and read, by paths relative
// to it, without the system walking the folder's whole path again each time.
class OpenFolder {
 public:
  // The folder, or the system's error number.
  static std::expected<OpenFolder, int> open(const std::filesystem::path& folder);
  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder& operator=(OpenFolder&&) = delete;
  OpenFolder(const OpenFolder&) = delete;
  ~OpenFolder();

  // The names of its entries ("." and ".." left out) in the order the system lists them, or the
  // system's error number when the listing fails at its start. An entry that cannot be read ends the
  // listing there.
  std::expected<std::vector<std::string>, int> names() const;
  std::optional<FileStamp> stamp(const std::string& relative) const;
  std::optional<StampedRead> read(const std::string& relative, const ReadLimits& limits) const;
  // The folder `name` directly in this one, opened without following a link in its place (one is
  // refused with ELOOP or ENOTDIR), for its files' stamps and reads only (a path descriptor: its own
  // listing is not read); or the system's error number.
  std::expected<OpenFolder, int> open_child(const std::string& name) const;

 private:
  explicit OpenFolder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The wall clock in nanoseconds since 1970, as the file system dates changes.
std::int64_t wall_clock_ns();

}  // namespace talvo::platform
