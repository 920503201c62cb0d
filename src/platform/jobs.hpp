#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo::platform {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct ProcessRecord;

// A started child process. Its process entry is kept (not reaped) while a job still owns it, so that
// the job's process-group id can never belong to a stranger.
class ChildProcess {
 public:
  ChildProcess() = default;
  int pid() const;
  // Blocks until the process has ended; its exit code, 1 when a signal (a job's termination) ended it.
  int wait();
  // The same, with nothing when the wait itself fails (the process was reaped elsewhere).
  std::optional<int> wait_checked();
  // The exit code when it has ended, nothing while it runs.
  std::optional<int> try_wait();
  // The same, telling a failure to ask (the system's error text) apart from a running process.
  std::expected<std::optional<int>, std::string> poll_exit();
  // Sleeps until the process ends or `timeout` passes, whichever comes first; nothing is reaped.
  // Sleeps the whole time when the end cannot be watched.
  void sleep_until_exit(std::chrono::milliseconds timeout);
  // SIGKILL to this process alone.
  void kill();

  Fd stdin_pipe;   // write end, when asked for
  Fd stdout_pipe;  // read end, when asked for
  Fd stderr_pipe;  // read end, when asked for

 private:
  friend struct ProcessAccess;
  std::shared_ptr<ProcessRecord> record_;
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it holds no '/'
  std::optional<std::string> cwd;
  // Replaces the whole environment when present ("NAME=value" entries).
  std::optional<std::vector<std::string>> environment;
  // Set over the environment above (this process's own when none is given), replacing a variable of
  // the same name.
  std::vector<std::pair<std::string, std::string>> environment_overrides;
  bool pipe_stdin = false;   // otherwise /dev/null
  bool pipe_stdout = false;  // otherwise /dev/null
  bool pipe_stderr = false;  // otherwise /dev/null
  // Start the child as the leader of a new process group, as a job needs.
  bool own_group = true;
};

// Starts a child process without a terminal. Error texts: "{reason} (os error {code})".
std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options);

// A kill-on-close job: the process group of one child and everything it starts.
class Job;
using JobHandle = std::shared_ptr<Job>;
std::expected<void, std::string> assign_to_job(const JobHandle& job, ChildProcess& child);

class Job {
 public:
  Job();
  ~Job();  // SIGKILL to the group when it still has a member
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  // SIGKILL to every process of the group; the job stays usable and empty until dropped.
  void terminate();

  struct Inner;

 private:
  friend std::expected<void, std::string> assign_to_job(const JobHandle& job, ChildProcess& child);
  std::unique_ptr<Inner> inner_;
};

std::expected<JobHandle, std::string> create_kill_on_close_job();

// Ties a child started with `own_group` to the job. On failure the child has been killed and waited
// for; the text ends with "(os error {code})".
std::expected<void, std::string> assign_to_job(const JobHandle& job, ChildProcess& child);

// Kills the child and waits for it, ignoring every error.
void kill_and_reap(ChildProcess& child);

// SIGKILL to every job still alive; run when the program ends.
void kill_all_jobs();

// Reads up to `size` bytes from a pipe: the count, 0 at the end of the stream, -1 on a read error.
long read_from(const Fd& fd, char* buffer, std::size_t size);

// True when `path` names an executable regular file.
bool is_executable_file(const std::string& path);

// "{reason} (os error {code})" for an errno value.
std::string os_error_text(int code);

}  // namespace talvo::platform
