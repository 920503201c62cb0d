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

// A started child process. Its process entry is kept (not reaped) while this value lives, so that its
// pid can never belong to a stranger.
//
// A child started for a job (`own_group`) is the job's keeper, a small program of ours that starts
// the command as its own child and holds everything the command starts (see `Job`). Its exit code is
// the command's, known as soon as the command ends; it ends itself once nothing of the job is left.
class ChildProcess {
 public:
  ChildProcess() = default;
  int pid() const;
  // Blocks until the process has ended; its exit code, 1 when a signal (a job's termination) ended it.
  // Once its job was terminated, until every process of the job has ended.
  int wait();
  // The same, with nothing when the wait itself fails (the process was reaped elsewhere).
  std::optional<int> wait_checked();
  // The exit code when it has ended, nothing while it runs.
  std::optional<int> try_wait();
  // The same, telling a failure to ask (the system's error text) apart from a running process.
  std::expected<std::optional<int>, std::string> poll_exit();
  // Sleeps until the process ends or `timeout` passes, whichever comes first; nothing is reaped.
  // Sleeps the whole time when the end cannot be watched. For a job's child: until its command ends.
  void sleep_until_exit(std::chrono::milliseconds timeout);
  // SIGKILL to this process alone (for a job's child, to its command alone).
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
  // Start the child for a job: under a keeper of its own, the leader of a new process group. Without
  // it the child is started directly and belongs to no job: it outlives the program.
  bool own_group = true;
};

// Starts a child process without a terminal. Error texts: "{reason} (os error {code})".
std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options);

// A kill-on-close job: one child and everything it starts, whatever process group or session they
// move to. Its keeper is the child subreaper of all of them, so a process whose parent ends is
// re-parented to the keeper, never to the system. The keeper ends the whole tree when the job is
// terminated, when the last owner lets go, and when the program ends in any way (its control socket
// closes; the parent-death signal; SIGKILL and crashes included).
class Job;
using JobHandle = std::shared_ptr<Job>;
std::expected<void, std::string> assign_to_job(const JobHandle& job, ChildProcess& child);

class Job {
 public:
  Job();
  ~Job();  // SIGKILL to every process of the job
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  // SIGKILL to every process of the job (its child reads exit code 1 when it was still running); the
  // job stays usable and empty until dropped.
  void terminate();

  struct Inner;

 private:
  friend std::expected<void, std::string> assign_to_job(const JobHandle& job, ChildProcess& child);
  std::unique_ptr<Inner> inner_;
};

std::expected<JobHandle, std::string> create_kill_on_close_job();

// Ties a child started with `own_group` to the job. On failure the child (with anything it started)
// has been killed and waited for; the text ends with "(os error {code})".
std::expected<void, std::string> assign_to_job(const JobHandle& job, ChildProcess& child);

// Kills the child and waits for it, ignoring every error.
void kill_and_reap(ChildProcess& child);

// SIGKILL to every job still alive; run when the program ends. Safe from `atexit`: the list of jobs
// is never destroyed.
void kill_all_jobs();

// Reads up to `size` bytes from a pipe: the count, 0 at the end of the stream, -1 on a read error.
long read_from(const Fd& fd, char* buffer, std::size_t size);

// True when `path` names an executable regular file.
bool is_executable_file(const std::string& path);

// "{reason} (os error {code})" for an errno value.
std::string os_error_text(int code);

// Marks every descriptor above the standard streams close-on-exec: run first thing at the program's
// start, what the program inherited from whatever started it reaches none of its children (the web
// view's processes included); run after a library opened some without the flag, the same for those.
void mark_descriptors_close_on_exec();

}  // namespace talvo::platform
