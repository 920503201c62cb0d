#include "platform/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace talvo::platform {
namespace {

std::string system_message(int error) { return std::system_category().message(error); }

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

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace talvo::platform
