#include "platform/jobs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace talvo::platform {

std::string os_error_text(int code) {
  char buffer[256];
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The process entry of one child. It is reaped only when the last owner (the child value, its job)
// lets go, so its pid and process-group id stay reserved until then.
struct ProcessRecord {
  pid_t pid = -1;
  std::mutex mutex;
  std::optional<int> exit_code;

  ~ProcessRecord() {
    if (pid <= 0) return;
    int status = 0;
    pid_t done;
    do done = ::waitpid(pid, &status, WNOHANG);
    while (done < 0 && errno == EINTR);
    if (done == 0) {
      // Still running outside any job: reap it whenever it ends.
      pid_t child = pid;
      try {
        std::thread([child] {
          int ignored = 0;
          while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
          }
        }).detach();
      } catch (...) {
      }
    }
  }

  static int code_of(const siginfo_t& info) { return info.si_code == CLD_EXITED ? info.si_status : 1; }

  std::optional<int> poll(bool block) {
    auto polled = poll_checked(block);
    return polled ? *polled : std::nullopt;
  }

  std::expected<std::optional<int>, int> poll_checked(bool block) {
    {
      std::lock_guard lock(mutex);
      if (exit_code) return exit_code;
    }
    siginfo_t info{};
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(errno);
    if (info.si_pid == 0) return std::optional<int>{};
    std::lock_guard lock(mutex);
    exit_code = code_of(info);
    return exit_code;
  }
};

struct ProcessAccess {
  static std::shared_ptr<ProcessRecord>& record(ChildProcess& child) { return child.record_; }
};

int ChildProcess::pid() const { return record_ ? record_->pid : -1; }

int ChildProcess::wait() {
  if (!record_) return 1;
  return record_->poll(true).value_or(1);
}

std::optional<int> ChildProcess::wait_checked() {
  if (!record_) return std::nullopt;
  return record_->poll(true);
}

std::optional<int> ChildProcess::try_wait() {
  if (!record_) return 1;
  return record_->poll(false);
}

std::expected<std::optional<int>, std::string> ChildProcess::poll_exit() {
  if (!record_) return std::optional<int>(1);
  auto polled = record_->poll_checked(false);
  if (!polled) return std::unexpected(os_error_text(polled.error()));
  return *polled;
}

void ChildProcess::sleep_until_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!record_ || record_->pid <= 0 || record_->poll(false)) return;  // already ended
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, record_->pid, 0));
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd < 0) {
      std::this_thread::sleep_for(left);
      break;
    }
    pollfd watch{pidfd, POLLIN, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) {
      std::this_thread::sleep_until(deadline);
      break;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

void ChildProcess::kill() {
  if (record_ && !record_->poll(false)) ::kill(record_->pid, SIGKILL);
}

namespace {

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// One pipe for a standard stream of the child: `child_end` goes to the child, the other end stays.
int make_pipe(Fd& child_end, Fd& our_end, bool child_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  Fd read_end(fds[0]), write_end(fds[1]);
  child_end = child_reads ? std::move(read_end) : std::move(write_end);
  our_end = child_reads ? std::move(write_end) : std::move(read_end);
  return 0;
}

}  // namespace

std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return std::unexpected(os_error_text(ENOENT));
  SpawnResources spawn;
  ChildProcess child;
  Fd child_ends[3];
  const bool piped[3] = {options.pipe_stdin, options.pipe_stdout, options.pipe_stderr};
  Fd* ours[3] = {&child.stdin_pipe, &child.stdout_pipe, &child.stderr_pipe};
  for (int stream = 0; stream < 3; ++stream) {
    if (piped[stream]) {
      if (int error = make_pipe(child_ends[stream], *ours[stream], stream == 0)) return std::unexpected(os_error_text(error));
      posix_spawn_file_actions_adddup2(&spawn.actions, child_ends[stream].get(), stream);
    } else {
      posix_spawn_file_actions_addopen(&spawn.actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&spawn.actions, options.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
  }
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attributes, &empty);
  posix_spawnattr_setsigdefault(&spawn.attributes, &all);
  posix_spawnattr_setflags(&spawn.attributes, flags);

  std::vector<char*> argv;
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  std::vector<char*> envp;
  char** environment = environ;
  if (options.environment || !options.environment_overrides.empty()) {
    if (options.environment) {
      entries = *options.environment;
    } else {
      for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    }
    for (const auto& [name, value] : options.environment_overrides) {
      std::erase_if(entries, [&name](const std::string& entry) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
      });
      entries.push_back(name + "=" + value);
    }
    for (const auto& entry : entries) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    environment = envp.data();
  }

  pid_t pid = -1;
  int rc = options.argv[0].find('/') == std::string::npos
               ? ::posix_spawnp(&pid, argv[0], &spawn.actions, &spawn.attributes, argv.data(), environment)
               : ::posix_spawn(&pid, argv[0], &spawn.actions, &spawn.attributes, argv.data(), environment);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  auto record = std::make_shared<ProcessRecord>();
  record->pid = pid;
  ProcessAccess::record(child) = std::move(record);
  return child;
}

struct Job::Inner {
  std::mutex mutex;
  std::shared_ptr<ProcessRecord> leader;

  void kill_group() {
    std::lock_guard lock(mutex);
    if (leader) ::kill(-leader->pid, SIGKILL);
  }
};

namespace {

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<Job::Inner*>& registry() {
  static std::set<Job::Inner*> jobs;
  return jobs;
}

}  // namespace

Job::Job() : inner_(std::make_unique<Inner>()) {
  std::lock_guard lock(registry_mutex());
  registry().insert(inner_.get());
}

Job::~Job() {
  {
    std::lock_guard lock(registry_mutex());
    registry().erase(inner_.get());
  }
  // Kill first, then let go of the leader's entry: the group id stays reserved until the kill is sent.
  inner_->kill_group();
  std::shared_ptr<ProcessRecord> leader;
  {
    std::lock_guard lock(inner_->mutex);
    leader = std::move(inner_->leader);
  }
}

void Job::terminate() { inner_->kill_group(); }

std::expected<JobHandle, std::string> create_kill_on_close_job() {
  try {
    return std::make_shared<Job>();
  } catch (const std::bad_alloc&) {
    return std::unexpected(os_error_text(ENOMEM));
  }
}

std::expected<void, std::string> assign_to_job(const JobHandle& job, ChildProcess& child) {
  auto& record = ProcessAccess::record(child);
  int error = 0;
  if (!job || !record) {
    error = EINVAL;
  } else if (pid_t group = ::getpgid(record->pid); group != record->pid) {
    error = group < 0 ? errno : EPERM;
  } else {
    std::lock_guard lock(job->inner_->mutex);
    if (job->inner_->leader) {
      error = EBUSY;
    } else {
      job->inner_->leader = record;
      return {};
    }
  }
  std::string text = os_error_text(error);
  if (record) {
    if (::getpgid(record->pid) == record->pid) ::kill(-record->pid, SIGKILL);
    kill_and_reap(child);
  }
  return std::unexpected(text);
}

long read_from(const Fd& fd, char* buffer, std::size_t size) {
  ssize_t got;
  do got = ::read(fd.get(), buffer, size);
  while (got < 0 && errno == EINTR);
  return static_cast<long>(got);
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void kill_and_reap(ChildProcess& child) {
  child.kill();
  child.wait();
}

void kill_all_jobs() {
  std::lock_guard lock(registry_mutex());
  for (Job::Inner* inner : registry()) inner->kill_group();
}

}  // namespace talvo::platform
