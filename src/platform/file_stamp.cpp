#include "platform/file_stamp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace talvo::platform {
namespace {

FileStamp stamp_of(const struct stat& info) {
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  return stamp;
}

std::optional<FileStamp> stamp_at(int dir_fd, const char* path) {
  struct stat info {};
  if (::fstatat(dir_fd, path, &info, 0) != 0) return std::nullopt;
  return stamp_of(info);
}

std::expected<StampedRead, int> read_at(int dir_fd, const char* path, const ReadLimits& limits) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!limits.follow_links) flags |= O_NOFOLLOW;
  int fd;
  do fd = ::openat(dir_fd, path, flags);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat before {};
  if (::fstat(fd, &before) != 0) return std::unexpected(errno);
  if (!S_ISREG(before.st_mode) || before.st_size < 0) return std::unexpected(EINVAL);
  if (static_cast<std::uint64_t>(before.st_size) > limits.max_bytes) return std::unexpected(EFBIG);
  StampedRead read;
  read.bytes.reserve(static_cast<std::size_t>(before.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    if (static_cast<std::uint64_t>(got) > limits.max_bytes - read.bytes.size()) return std::unexpected(EFBIG);
    read.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  struct stat after {};
  const bool stat_after = ::fstat(fd, &after) == 0;
  read.stamp = stamp_of(stat_after ? after : before);
  read.steady = stat_after && stamp_of(before) == read.stamp && read.bytes.size() == read.stamp.size;
  return read;
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) { return stamp_at(AT_FDCWD, path.c_str()); }

std::optional<StampedRead> read_file_stamped(const std::filesystem::path& path, const ReadLimits& limits) {
  auto read = read_at(AT_FDCWD, path.c_str(), limits);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::expected<StampedRead, int> read_file_checked(const std::filesystem::path& path, const ReadLimits& limits) {
  return read_at(AT_FDCWD, path.c_str(), limits);
}

std::expected<OpenFolder, int> OpenFolder::open(const std::filesystem::path& folder) {
  int fd;
  do fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return OpenFolder(fd);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::vector<std::string>, int> OpenFolder::names() const {
  // The listing gets a descriptor of its own, so that this one stays usable for the stamps.
  int own = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    int error = errno;
    ::close(own);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

std::optional<FileStamp> OpenFolder::stamp(const std::string& relative) const {
  return stamp_at(fd_, relative.c_str());
}

std::optional<StampedRead> OpenFolder::read(const std::string& relative, const ReadLimits& limits) const {
  auto read = read_at(fd_, relative.c_str(), limits);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::expected<OpenFolder, int> OpenFolder::open_child(const std::string& name) const {
  int fd;
  do fd = ::openat(fd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return OpenFolder(fd);
}

std::int64_t wall_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace talvo::platform
