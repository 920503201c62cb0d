#include "platform/installer_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/file_stamp.hpp"
#include "platform/jobs.hpp"

extern char** environ;

namespace talvo::platform {

std::vector<std::string> arguments_from_cmdline(std::string_view cmdline) {
  std::vector<std::string> arguments;
  // Every argument ends with a NUL; the first is the program's name.
  bool first = true;
  while (!cmdline.empty()) {
    auto end = cmdline.find('\0');
    std::string_view argument = cmdline.substr(0, end);
    if (!first) arguments.emplace_back(argument);
    first = false;
    if (end == std::string_view::npos) break;
    cmdline.remove_prefix(end + 1);
  }
  return arguments;
}

namespace {

constexpr std::uint64_t kMaxCommandLineBytes = 16 * 1024 * 1024;

std::filesystem::path temporary_root() {
  if (const char* dir = std::getenv("TMPDIR"); dir && dir[0] == '/') return dir;
  return "/tmp";
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Runs in the started child after fork: only async-signal-safe calls until exec.
[[noreturn]] void exec_detached(char* const* argv, int error_pipe) {
  // Signals as a fresh program expects them: nothing blocked, nothing ignored or caught.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    if (signal_number != SIGKILL && signal_number != SIGSTOP) ::sigaction(signal_number, &default_action, nullptr);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0 && null_fd != 0) {
    ::dup2(null_fd, 0);
    ::close(null_fd);
  }
  // None of the program's files, sockets or display connections reach the installer.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) limit = 65536;
    for (int fd = 3; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    ::execve(argv[0], argv, environ);
    // Another thread's fork may briefly hold a copy of the file's descriptor from its writing.
    if (errno != ETXTBSY) break;
    struct timespec pause {0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  int error = errno;
  (void)!::write(error_pipe, &error, sizeof error);
  ::_exit(127);
}

// A file written through its own descriptor, closed at the latest when it is dropped.
class DescriptorFile final : public StagedFile {
 public:
  explicit DescriptorFile(int fd) : fd_(fd) {}
  ~DescriptorFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::expected<void, std::string> write(std::string_view bytes) override {
    if (fd_ < 0) return std::unexpected(os_error_text(EBADF));
    return write_all(fd_, bytes);
  }
  std::expected<void, std::string> close() override {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return {};
    if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
    return {};
  }

 private:
  int fd_;
};

class SystemInstallerHost final : public InstallerHost {
 public:
  std::expected<std::filesystem::path, std::string> make_folder() override {
    std::string pattern = (temporary_root() / "talvo-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::unexpected(std::string(kNoTemporaryFolder));
    ::chmod(pattern.c_str(), 0700);
    return std::filesystem::path(pattern);
  }

  std::expected<std::unique_ptr<StagedFile>, std::string> create_file(const std::filesystem::path& folder,
                                                                      std::string_view name) override {
    const std::filesystem::path file = folder / std::string(name);
    int fd;
    do fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    auto staged = std::make_unique<DescriptorFile>(fd);
    if (::fchmod(fd, 0700) != 0) return std::unexpected(os_error_text(errno));
    return staged;
  }

  std::expected<void, std::string> start(const std::filesystem::path& installer,
                                         const std::vector<std::string>& arguments) override {
    std::vector<std::string> strings{installer.string()};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : strings) argv.push_back(text.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    // Started through a short-lived middle process: the installer is nobody's child here, belongs to
    // no job and no process group of the program, and lives on when the program ends.
    pid_t middle = ::fork();
    if (middle < 0) {
      int error = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return std::unexpected(os_error_text(error));
    }
    if (middle == 0) {
      ::close(fds[0]);
      ::setsid();
      pid_t installer_pid = ::fork();
      if (installer_pid < 0) {
        int error = errno;
        (void)!::write(fds[1], &error, sizeof error);
        ::_exit(1);
      }
      if (installer_pid > 0) ::_exit(0);
      exec_detached(argv.data(), fds[1]);
    }
    ::close(fds[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int child_error = 0;
    ssize_t got;
    do got = ::read(fds[0], &child_error, sizeof child_error);
    while (got < 0 && errno == EINTR);
    ::close(fds[0]);
    if (got == static_cast<ssize_t>(sizeof child_error)) return std::unexpected(os_error_text(child_error));
    return {};
  }

  void discard(const std::filesystem::path& folder) override { remove_folder(folder); }

  std::vector<std::string> program_arguments() override {
    // The kernel shows at most a few megabytes of arguments.
    auto read = read_file_stamped("/proc/self/cmdline", {kMaxCommandLineBytes, true});
    return arguments_from_cmdline(read ? std::string_view(read->bytes) : std::string_view());
  }

 private:
  static void remove_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

}  // namespace

std::shared_ptr<InstallerHost> system_installer_host() { return std::make_shared<SystemInstallerHost>(); }

}  // namespace talvo::platform
