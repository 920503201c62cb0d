#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>
#include <time.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_stamp.hpp"

namespace talvo::platform {
namespace {

std::string system_message(int error) { return std::system_category().message(error); }

// A descriptor closed when it goes out of scope.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct OpenedFile {
  OwnedFd fd;
  struct stat info;
};

// path opened for reading, close-on-exec and without waiting (a FIFO never holds the open), with its status;
// the error is an errno value, EINVAL when path is not a regular file.
std::expected<OpenedFile, int> open_regular_file(const std::filesystem::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  OpenedFile opened{OwnedFd(fd), {}};
  if (::fstat(fd, &opened.info) != 0) return std::unexpected(errno);
  if (!S_ISREG(opened.info.st_mode)) return std::unexpected(EINVAL);
  return opened;
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  // The temporary name starts with a dot so that it never looks like one of the folder's own files.
  std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_message(errno));

  auto fail = [&](int error) -> std::expected<void, std::string> {
    if (fd >= 0) close(fd);
    unlink(name.data());
    return std::unexpected(system_message(error));
  };

  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) return fail(errno);
  int rc = close(fd);
  fd = -1;
  if (rc != 0) return fail(errno);
  if (rename(name.data(), path.c_str()) != 0) return fail(errno);
  return {};
}

std::expected<std::filesystem::path, std::string> keep_beside(const std::filesystem::path& path, std::string_view tag) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const time_t seconds = now.tv_sec;
  tm when{};
  if (::localtime_r(&seconds, &when) == nullptr) ::gmtime_r(&seconds, &when);
  char stamp[32] = {};
  if (::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &when) == 0) stamp[0] = '\0';
  const std::string base = path.filename().string() + "." + std::string(tag) + "-" + stamp;
  constexpr int kMostTries = 1000;
  for (int n = 1; n <= kMostTries; ++n) {
    const std::filesystem::path kept = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno == EINVAL) {
      // A file system that cannot rename without replacing (some network ones): a second name, which
      // never replaces either, then the first one goes.
      if (::link(path.c_str(), kept.c_str()) == 0) {
        ::unlink(path.c_str());
        return kept;
      }
    }
    if (errno != EEXIST) return std::unexpected(system_message(errno));
  }
  return std::unexpected(system_message(EEXIST));
}

namespace {

// "64 Kio", "1 Mio", or a count of bytes.
std::string size_text(std::uint64_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " Mio";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " Kio";
  return std::to_string(bytes) + " octets";
}

}  // namespace

std::expected<std::string, FileReadError> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto read = read_file_checked(path, {max_bytes, true});
  if (read) return std::move(read->bytes);
  const int code = read.error();
  const std::string name = "Le fichier « " + path.string() + " »";
  if (code == EFBIG) return std::unexpected(FileReadError{code, name + " dépasse " + size_text(max_bytes) + " : il n’est pas lu."});
  if (code == EINVAL) return std::unexpected(FileReadError{code, name + " n’est pas un fichier ordinaire : il n’est pas lu."});
  return std::unexpected(FileReadError{code, name + " est illisible : " + system_message(code) + "."});
}

std::expected<void, std::string> append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(system_message(errno));
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return std::unexpected(system_message(error));
  return {};
}

std::optional<std::string> read_file_head(const std::filesystem::path& path, std::size_t count) {
  auto opened = open_regular_file(path);
  if (!opened) return std::nullopt;
  const int fd = opened->fd.get();
  std::string bytes(count, '\0');
  std::size_t used = 0;
  while (used < count) {
    ssize_t got = ::read(fd, bytes.data() + used, count - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  bytes.resize(used);
  return bytes;
}

std::expected<void, std::string> read_file_in_blocks(const std::filesystem::path& path,
                                                     const std::function<void(std::string_view block)>& take) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(system_message(opened.error()));
  const int fd = opened->fd.get();
  std::vector<char> block(64 * 1024);
  for (;;) {
    ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(system_message(errno));
    if (got == 0) return {};
    take(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
}

std::expected<MappedFile, std::string> MappedFile::open(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(system_message(opened.error()));
  const int fd = opened->fd.get();
  const struct stat& info = opened->info;
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size == 0) return MappedFile(nullptr, 0);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return std::unexpected(system_message(errno));
  ::madvise(data, size, MADV_SEQUENTIAL);
  return MappedFile(data, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace talvo::platform
