#include "platform/jobs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/folders.hpp"
#include "platform/job_keeper/protocol.hpp"
#include "platform/pipes.hpp"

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

namespace {

int code_of(const siginfo_t& info) { return info.si_code == CLD_EXITED ? info.si_status : 1; }

// Waits for a process of ours to end without reaping it; its exit code, or the errno of the wait.
std::expected<std::optional<int>, int> peek_exit(pid_t pid, bool block) {
  siginfo_t info{};
  int rc;
  do rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(errno);
  std::expected<std::optional<int>, int> ended(std::in_place);
  if (info.si_pid != 0) *ended = code_of(info);
  return ended;
}

// Reaps a process of ours whenever it ends, on a thread of its own.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
}


// Up to two seconds for a process of ours to end; true when it has.
bool wait_briefly(pid_t pid) {
  Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!handle) return false;
  pollfd watched{handle.get(), POLLIN, 0};
  int rc;
  do rc = ::poll(&watched, 1, 2000);
  while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool reap_now(pid_t pid) {
  int status = 0;
  pid_t done;
  do done = ::waitpid(pid, &status, WNOHANG);
  while (done < 0 && errno == EINTR);
  return done != 0;
}

// Has the next job keeper started ahead (see KeeperStarter).
void start_next_keeper_ahead();

}  // namespace

// The control socket of one job keeper (see platform/job_keeper/keeper_main.cpp), shared by the
// child value and its job. Closing it, when both have let go, makes the keeper end the whole tree
// and then itself; the keeper's process entry is reaped then (the child value, gone by then, was
// what kept it).
struct KeeperLink {
  Fd socket;
  pid_t keeper = -1;
  std::atomic<bool> terminating{false};

  ~KeeperLink() {
    socket.reset();
    start_next_keeper_ahead();
    if (keeper <= 0 || reap_now(keeper)) return;
    if (wait_briefly(keeper) && reap_now(keeper)) return;
    reap_in_background(keeper);
  }

  void send_message(char message) {
    ssize_t sent;
    do sent = ::send(socket.get(), &message, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
  }
  void terminate() {
    terminating.store(true);
    send_message(keeper_protocol::kTerminate);
  }
};

// The process entry of one child. It is reaped only when the child value lets go, so its pid stays
// reserved until then. For a child started in a job, the process is the job's keeper: it ends with
// the code of the command it started, once everything that command started has ended, and reports
// that code earlier, as soon as the command ends.
struct ProcessRecord {
  pid_t pid = -1;
  std::mutex mutex;
  std::optional<int> exit_code;     // the process itself has ended
  std::optional<int> command_code;  // the keeper's command has ended
  std::shared_ptr<KeeperLink> keeper;

  ~ProcessRecord() {
    if (pid <= 0) return;
    if (keeper) return;  // the keeper's link reaps it, once the job too has let go
    if (!reap_now(pid)) reap_in_background(pid);
  }

  // The keeper's reports waiting on its socket; true when the socket reached its end.
  bool read_reports() {
    bool ended = false;
    while (true) {
      char message[32];
      const ssize_t length = ::recv(keeper->socket.get(), message, sizeof message - 1, MSG_DONTWAIT);
      if (length < 0 && errno == EINTR) continue;
      if (length < 0) return ended || errno != EAGAIN;
      if (length == 0) return true;
      message[length] = '\0';
      if (message[0] == keeper_protocol::kExited) {
        {
          std::lock_guard lock(mutex);
          if (!command_code) command_code = std::atoi(message + 1);
        }
        start_next_keeper_ahead();
      }
    }
  }

  std::optional<int> poll(bool block) {
    auto polled = poll_checked(block);
    return polled ? *polled : std::nullopt;
  }

  std::expected<std::optional<int>, int> poll_checked(bool block) {
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (exit_code) return exit_code;
      }
      // After a terminate, a wait lasts until the keeper has ended every process of the job.
      const bool whole_tree = keeper && keeper->terminating.load();
      auto ended = peek_exit(pid, block && (!keeper || whole_tree));
      if (!ended) return std::unexpected(ended.error());
      if (*ended) {
        if (keeper) read_reports();
        std::lock_guard lock(mutex);
        exit_code = command_code.value_or(**ended);
        return exit_code;
      }
      if (!keeper) return std::optional<int>{};
      const bool closed = read_reports();
      if (!whole_tree || !block) {
        std::lock_guard lock(mutex);
        if (command_code) return command_code;
      }
      if (!block) return std::optional<int>{};
      if (closed) {
        auto last = peek_exit(pid, true);
        if (!last) return std::unexpected(last.error());
        continue;
      }
      pollfd watched{keeper->socket.get(), POLLIN, 0};
      if (::poll(&watched, 1, -1) < 0 && errno != EINTR) return std::unexpected(errno);
    }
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
  // A job's child: its keeper reports the command's end on its socket, before it ends itself.
  int reports = record_->keeper ? record_->keeper->socket.get() : -1;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd < 0) {
      std::this_thread::sleep_for(left);
      break;
    }
    pollfd watch[2] = {{pidfd, POLLIN, 0}, {reports, POLLIN, 0}};
    int ready = ::poll(watch, 2, static_cast<int>(left.count()));
    if (ready > 0) {
      if (watch[0].revents || record_->poll(false)) break;
      if (watch[1].revents & (POLLHUP | POLLERR)) reports = -1;  // the keeper is ending: its pid tells
      continue;
    }
    if (ready < 0 && errno != EINTR) {
      std::this_thread::sleep_until(deadline);
      break;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

void ChildProcess::kill() {
  if (!record_ || record_->poll(false)) return;
  if (record_->keeper)
    record_->keeper->send_message(keeper_protocol::kKillCommand);
  else
    ::kill(record_->pid, SIGKILL);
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
  // The child starts with no signal blocked and every signal's default action, and `more` flags.
  void default_signals(short more = 0) {
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | more);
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

// The keeper program, laid out beside the running executable. Never destroyed: the thread that starts
// keepers reads it while the program exits.
const std::optional<std::string>& keeper_program() {
  static const auto* path = new std::optional<std::string>([]() -> std::optional<std::string> {
    auto folder = executable_dir();
    if (!folder) return std::nullopt;
    return (*folder / "talvo-job-keeper").string();
  }());
  return *path;
}

// Descriptor of `fd` above the standard streams and the keeper's control socket.
int move_above_control(Fd& fd) {
  if (fd.get() > keeper_protocol::kControlFd) return 0;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, keeper_protocol::kControlFd + 1);
  if (moved < 0) return errno;
  fd = Fd(moved);
  return 0;
}

// A keeper started ahead of need, waiting for its command (see platform/job_keeper/protocol.hpp).
struct ReadyKeeper {
  pid_t pid = -1;
  Fd control;
};

// Starts a keeper, waiting for its command; the errno when it cannot be started.
std::expected<ReadyKeeper, int> start_keeper() {
  const auto& keeper = keeper_program();
  if (!keeper) return std::unexpected(ENOENT);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(errno);
  Fd control(pair[0]), keeper_end(pair[1]);
  if (int error = move_above_control(keeper_end)) return std::unexpected(error);
  SpawnResources spawn;
  for (int stream = 0; stream < 3; ++stream)
    posix_spawn_file_actions_addopen(&spawn.actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, keeper_end.get(), keeper_protocol::kControlFd);
  // Whatever else this process holds, close-on-exec or not, stays here.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, keeper_protocol::kControlFd + 1);
  posix_spawnattr_setpgroup(&spawn.attributes, 0);
  spawn.default_signals(POSIX_SPAWN_SETPGROUP);
  const std::string program_pid = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>(keeper->c_str()), const_cast<char*>(program_pid.c_str()), nullptr};
  // The keeper needs no environment: its command gets its own.
  char* no_environment[] = {nullptr};
  ReadyKeeper ready;
  if (int rc = ::posix_spawn(&ready.pid, argv[0], &spawn.actions, &spawn.attributes, argv, no_environment); rc != 0)
    return std::unexpected(rc);
  ready.control = std::move(control);
  return ready;
}

// The thread that starts every job keeper, and keeps one started ahead so that a command does not
// wait for its keeper's own start. A keeper's parent-death signal fires when the thread that started
// it ends, so keepers are started from this one, which lives as long as the program. It is never
// destroyed: threads may still start processes while the program exits.
class KeeperStarter {
 public:
  static KeeperStarter& instance() {
    static KeeperStarter* starter = new KeeperStarter();
    return *starter;
  }

  // A keeper waiting for its command: the one started ahead, or one started now when there is none.
  // The errno when none can be started.
  std::expected<ReadyKeeper, int> take() {
    std::unique_lock lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (...) {
        return std::unexpected(EAGAIN);
      }
      started_ = true;
    }
    if (!ready_) {
      wanted_ = true;
      failure_ = 0;
      wake_.notify_all();
      ++waiting_;
      done_.wait(lock, [&] { return ready_.has_value() || failure_ != 0; });
      --waiting_;
      if (!ready_) return std::unexpected(failure_);
    }
    ReadyKeeper keeper = std::move(*ready_);
    ready_.reset();
    // Another command waits for a keeper too: one more is started for it now.
    if (waiting_ > 0) wake_.notify_all();
    return keeper;
  }

  // Starts the next keeper ahead. Called once a command has ended: starting it while a command
  // starts or runs would slow that command down.
  void prepare_next() {
    std::lock_guard lock(mutex_);
    wake_.notify_all();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return wanted_ && !ready_; });
      lock.unlock();
      // Nothing may leave this thread: a start that throws is a start that failed.
      std::expected<ReadyKeeper, int> started = std::unexpected(ENOMEM);
      try {
        started = start_keeper();
      } catch (...) {
      }
      lock.lock();
      if (started) {
        ready_ = std::move(*started);
      } else {
        // Not retried on its own: the next command asks again.
        wanted_ = false;
        failure_ = started.error();
      }
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::optional<ReadyKeeper> ready_;
  bool wanted_ = false;  // a keeper is to be kept ready (from the first command on)
  int waiting_ = 0;      // commands waiting for a keeper
  int failure_ = 0;      // why the last start failed
  bool started_ = false;
};

void start_next_keeper_ahead() { KeeperStarter::instance().prepare_next(); }

// The file that `name` names, looked up in PATH when it holds no '/', as posix_spawnp does.
std::expected<std::string, int> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* search = std::getenv("PATH");
  std::string_view folders = search ? search : "/bin:/usr/bin";
  int error = ENOENT;
  while (true) {
    const std::size_t colon = folders.find(':');
    std::string folder(folders.substr(0, colon));
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::unexpected(error);
}

// The environment a child gets, as "NAME=value" entries: the one given or this process's own, with
// the overrides set over it.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> entries;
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
  return entries;
}

// The memory file that describes a keeper's command (see platform/job_keeper/protocol.hpp). Each
// string ends at its first NUL, as when it is handed to exec.
std::expected<Fd, std::string> command_file(const SpawnOptions& options, const std::string& program,
                                            const std::vector<std::string>& environment) {
  std::string text;
  auto add = [&text](const std::string& value) {
    text.append(value.c_str());
    text.push_back('\0');
  };
  add(options.cwd.value_or(std::string()));
  add(program);
  add(std::to_string(options.argv.size()));
  for (const auto& arg : options.argv) add(arg);
  for (const auto& entry : environment) add(entry);
  if (text.size() > static_cast<std::size_t>(keeper_protocol::kMaxCommandFile))
    return std::unexpected(os_error_text(E2BIG));
  Fd file(::memfd_create("talvo-command", MFD_CLOEXEC));
  if (!file) return std::unexpected(os_error_text(errno));
  if (auto written = write_all(file, text); !written) return std::unexpected(written.error());
  return file;
}

// Hands a keeper its command: the three standard streams and the memory file. The errno on failure.
int send_command(const ReadyKeeper& keeper, const Fd (&streams)[3], const Fd& file) {
  char kind = keeper_protocol::kCommand;
  iovec data{&kind, 1};
  const int fds[4] = {streams[0].get(), streams[1].get(), streams[2].get(), file.get()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(header), fds, sizeof fds);
  ssize_t sent;
  do sent = ::sendmsg(keeper.control.get(), &message, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent < 0 ? errno : 0;
}

// Lets go of a keeper that has no command: closing its socket ends it; its entry is then reaped.
void discard(ReadyKeeper keeper) {
  KeeperLink link;
  link.socket = std::move(keeper.control);
  link.keeper = keeper.pid;
}

// Starts the child under a keeper of its own, which starts the command itself.
std::expected<ChildProcess, std::string> spawn_in_job(const SpawnOptions& options, ChildProcess child,
                                                      Fd (&child_ends)[3]) {
  auto found = find_program(options.argv[0]);
  if (!found) return std::unexpected(os_error_text(found.error()));
  for (int stream = 0; stream < 3; ++stream) {
    if (child_ends[stream]) continue;
    child_ends[stream] = Fd(::open("/dev/null", (stream == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    if (!child_ends[stream]) return std::unexpected(os_error_text(errno));
  }
  auto file = command_file(options, *found, child_environment(options));
  if (!file) return std::unexpected(file.error());

  // A keeper started ahead may have ended since (killed from outside): then one more, started now.
  std::optional<ReadyKeeper> keeper;
  for (int attempt = 0; attempt < 2 && !keeper; ++attempt) {
    auto taken = KeeperStarter::instance().take();
    if (!taken) return std::unexpected(os_error_text(taken.error()));
    const int error = send_command(*taken, child_ends, *file);
    if (error == 0) {
      keeper = std::move(*taken);
    } else {
      discard(std::move(*taken));
      if (attempt == 1 || (error != EPIPE && error != ECONNRESET)) return std::unexpected(os_error_text(error));
    }
  }
  for (Fd& end : child_ends) end.reset();
  file->reset();

  auto record = std::make_shared<ProcessRecord>();
  record->pid = keeper->pid;
  record->keeper = std::make_shared<KeeperLink>();
  record->keeper->socket = std::move(keeper->control);
  record->keeper->keeper = keeper->pid;
  // The keeper's first word: the command runs, or why it could not start.
  char message[32];
  ssize_t length;
  do length = ::recv(record->keeper->socket.get(), message, sizeof message - 1, 0);
  while (length < 0 && errno == EINTR);
  const int error = length < 0 ? errno : 0;
  if (length <= 0 || message[0] != keeper_protocol::kStarted) {
    record->keeper->terminate();
    (void)record->poll(true);
    if (length > 0) message[length] = '\0';
    if (length > 0 && message[0] == keeper_protocol::kFailed) return std::unexpected(os_error_text(std::atoi(message + 1)));
    return std::unexpected(os_error_text(error ? error : ECHILD));
  }
  ProcessAccess::record(child) = std::move(record);
  return child;
}

}  // namespace

std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return std::unexpected(os_error_text(ENOENT));
  ChildProcess child;
  Fd child_ends[3];
  const bool piped[3] = {options.pipe_stdin, options.pipe_stdout, options.pipe_stderr};
  Fd* ours[3] = {&child.stdin_pipe, &child.stdout_pipe, &child.stderr_pipe};
  for (int stream = 0; stream < 3; ++stream) {
    if (!piped[stream]) continue;
    if (int error = make_pipe(child_ends[stream], *ours[stream], stream == 0)) return std::unexpected(os_error_text(error));
  }
  if (options.own_group) return spawn_in_job(options, std::move(child), child_ends);

  SpawnResources spawn;
  for (int stream = 0; stream < 3; ++stream) {
    if (piped[stream])
      posix_spawn_file_actions_adddup2(&spawn.actions, child_ends[stream].get(), stream);
    else
      posix_spawn_file_actions_addopen(&spawn.actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The child gets its three streams and nothing else of this process.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&spawn.actions, options.cwd->c_str());
  spawn.default_signals();

  std::vector<char*> argv;
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  std::vector<char*> envp;
  char** environment = environ;
  if (options.environment || !options.environment_overrides.empty()) {
    entries = child_environment(options);
    for (const auto& entry : entries) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    environment = envp.data();
  }
  pid_t pid = -1;
  const int rc = options.argv[0].find('/') == std::string::npos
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
  std::shared_ptr<KeeperLink> keeper;

  void terminate() {
    std::shared_ptr<KeeperLink> link;
    {
      std::lock_guard lock(mutex);
      link = keeper;
    }
    if (link) link->terminate();
  }
};

namespace {

// Every job alive. Never destroyed: `kill_all_jobs` may run from `atexit` after static objects are
// gone, and threads may still create or drop jobs while the program exits.
struct JobRegistry {
  std::mutex mutex;
  std::set<Job::Inner*> jobs;
};

JobRegistry& registry() {
  static JobRegistry* jobs = new JobRegistry();
  return *jobs;
}

}  // namespace

Job::Job() : inner_(std::make_unique<Inner>()) {
  std::lock_guard lock(registry().mutex);
  registry().jobs.insert(inner_.get());
}

Job::~Job() {
  {
    std::lock_guard lock(registry().mutex);
    registry().jobs.erase(inner_.get());
  }
  inner_->terminate();
}

void Job::terminate() { inner_->terminate(); }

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
  } else if (!record->keeper) {
    error = EPERM;  // not started for a job: it has no keeper
  } else {
    std::lock_guard lock(job->inner_->mutex);
    if (job->inner_->keeper) {
      error = EBUSY;
    } else {
      job->inner_->keeper = record->keeper;
      return {};
    }
  }
  std::string text = os_error_text(error);
  if (record) {
    if (record->keeper) {
      record->keeper->terminate();
      child.wait();
    } else {
      kill_and_reap(child);
    }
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

void mark_descriptors_close_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without the flag: each open descriptor, as listed.
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (int fd = 3; fd < limit; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void kill_and_reap(ChildProcess& child) {
  child.kill();
  child.wait();
}

void kill_all_jobs() {
  std::lock_guard lock(registry().mutex);
  for (Job::Inner* inner : registry().jobs) inner->terminate();
}

}  // namespace talvo::platform
