#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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

// The stamp of the file at `path` (links followed); none when it cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// A whole file read through one open description, with the stamp taken before and after the read.
struct StampedRead {
  std::string bytes;
  FileStamp stamp;  // taken after the read
  // The file did not change while it was read: the stamps before and after agree and the bytes read
  // are as many as its size.
  bool steady = false;
};

// None when the file cannot be opened or read.
std::optional<StampedRead> read_file_stamped(const std::filesystem::path& path);

// The wall clock in nanoseconds since 1970, as the file system dates changes.
std::int64_t wall_clock_ns();

}  // namespace talvo::platform
