// talvo-job-keeper: the keeper of one job. The program starts it (never by hand) as
//
//   talvo-job-keeper <program's pid>
//
// with its control socket as descriptor 3 and /dev/null as its standard streams, usually before any
// command needs it, so that a command starts without waiting for the keeper's own start. It waits
// until the program hands it a command (see platform/job_keeper/protocol.hpp), and ends at once when
// its control socket closes or a signal below comes while it waits.
//
// A starter that cannot hand descriptors over a socket (the Node worker) gives the command on the
// command line instead:
//
//   talvo-job-keeper <starter's pid> --run <absolute path of the program> [<argument>…]
//
// with a stream or packet socket as descriptor 3 and the command's standard streams as its own. The
// command gets those streams, the keeper's folder and environment, and its path as argv[0]; the keeper
// then keeps /dev/null as its own standard streams and "/" as its folder, and says on the socket what it
// says to the program (kStarted, kFailed, kExited: letter and number), each report ended by "\n".
//
// With its command, the keeper makes itself the child subreaper, starts the command as its child and
// stays the ancestor of everything the command starts: a process that leaves its process group or
// session, or whose parent ends, is re-parented to the keeper, never to the system. It ends the whole
// tree when asked, when its control socket closes (the last owner let go, or the program ended in any
// way, SIGKILL and crashes included) and when it receives the parent-death signal or SIGTERM, SIGINT
// or SIGHUP.
//
// It reports the command's exit code as soon as the command ends, and ends itself, with that code,
// once the command and everything it started have ended.
//
// Plain C library calls only: it must stay small and quick to load.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/job_keeper/protocol.hpp"

namespace {

using namespace talvo::platform::keeper_protocol;

pid_t g_command = -1;
bool g_command_ended = false;
int g_command_code = 1;
// What ends each report: nothing on the program's packet socket, "\n" for a `--run` starter (its socket
// may be a stream).
const char* g_report_end = "";

void tell(char kind, long value) {
  char message[32];
  const int length = snprintf(message, sizeof message, "%c%ld%s", kind, value, g_report_end);
  if (length <= 0) return;
  ssize_t sent;
  do sent = send(kControlFd, message, static_cast<size_t>(length), MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
}

int code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1; }

// Reaps every child that has ended (waiting for one first when `block`); false once no child is
// left at all.
bool reap(bool block) {
  while (true) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, block ? 0 : WNOHANG);
    if (pid < 0) {
      if (errno == EINTR) continue;
      return errno != ECHILD;
    }
    if (pid == 0) return true;
    if (pid == g_command && !g_command_ended) {
      g_command_ended = true;
      g_command_code = code_of(status);
      tell(kExited, g_command_code);
    }
    block = false;
  }
}

bool all_digits(const char* text) {
  if (!*text) return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// The parent of a process, from /proc/<pid>/stat; -1 when it cannot be read.
pid_t parent_of(const char* pid_text) {
  char path[300];
  snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return -1;
  text[got] = '\0';
  // "pid (name) state ppid …": the name may hold anything, so look after its last ')'.
  const char* close_paren = strrchr(text, ')');
  if (!close_paren || close_paren[1] != ' ' || !close_paren[2] || close_paren[3] != ' ') return -1;
  return static_cast<pid_t>(strtol(close_paren + 4, nullptr, 10));
}

constexpr size_t kMaxListed = 4096;
pid_t g_listed[kMaxListed];
char g_children_text[65536];

// The keeper's own children as the kernel lists them; when that list is unavailable, every process
// whose parent is the keeper.
size_t list_children() {
  size_t count = 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(getpid()), static_cast<int>(getpid()));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    size_t used = 0;
    ssize_t got;
    while (used < sizeof g_children_text - 1 &&
           ((got = read(fd, g_children_text + used, sizeof g_children_text - 1 - used)) > 0 ||
            (got < 0 && errno == EINTR)))
      if (got > 0) used += static_cast<size_t>(got);
    close(fd);
    g_children_text[used] = '\0';
    char* cursor = g_children_text;
    while (*cursor && count < kMaxListed) {
      char* end = nullptr;
      const long pid = strtol(cursor, &end, 10);
      if (end == cursor) break;
      if (pid > 0) g_listed[count++] = static_cast<pid_t>(pid);
      cursor = end;
    }
    if (count > 0) return count;
  }
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  const pid_t self = getpid();
  while (struct dirent* entry = readdir(proc)) {
    if (count >= kMaxListed) break;
    if (!all_digits(entry->d_name)) continue;
    if (parent_of(entry->d_name) == self) g_listed[count++] = static_cast<pid_t>(strtol(entry->d_name, nullptr, 10));
  }
  closedir(proc);
  return count;
}

// SIGKILL to every process of the tree, round after round: a child that dies hands its own children
// to the keeper, which kills them in the next round. Returns once no child is left.
void end_tree() {
  while (reap(false)) {
    const size_t count = list_children();
    for (size_t i = 0; i < count; ++i) kill(g_listed[i], SIGKILL);
    reap(true);
  }
}

int finish() {
  end_tree();
  return g_command_ended ? g_command_code : 1;
}

// The command the program hands over: its standard streams, and its folder, file, arguments and
// environment as NUL-ended strings read from a memory file (see protocol.hpp).
struct Command {
  int streams[3] = {-1, -1, -1};
  const char* folder = nullptr;  // nothing: the keeper's own
  const char* file = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
};

// Splits `text` (`size` bytes, the last one NUL) into its strings; false when it is malformed.
bool parse_command(char* text, size_t size, Command& command) {
  if (size == 0 || text[size - 1] != '\0') return false;
  size_t strings = 0;
  for (size_t i = 0; i < size; ++i)
    if (text[i] == '\0') ++strings;
  // A table of every string start, shared by the arguments and the environment (each ends with a
  // null pointer, hence the two more).
  char** table = static_cast<char**>(calloc(strings + 2, sizeof(char*)));
  if (!table) return false;
  size_t count = 0;
  for (char* cursor = text; cursor < text + size; cursor += strlen(cursor) + 1) table[count++] = cursor;
  if (count < 4 || !all_digits(table[2])) return false;
  const size_t argc = strtoul(table[2], nullptr, 10);
  if (argc == 0 || argc > count - 3) return false;
  command.folder = table[0][0] ? table[0] : nullptr;
  command.file = table[1];
  // The arguments move down over the count, leaving room for their null pointer.
  char** argv = table;
  for (size_t i = 0; i < argc; ++i) argv[i] = table[3 + i];
  argv[argc] = nullptr;
  char** envp = table + argc + 1;
  const size_t env_count = count - 3 - argc;
  for (size_t i = 0; i < env_count; ++i) envp[i] = table[3 + argc + i];
  envp[env_count] = nullptr;
  command.argv = argv;
  command.envp = envp;
  return true;
}

// Reads the whole of a memory file; null when it cannot be read or is larger than the bound.
char* read_whole(int fd, size_t* size) {
  struct stat info;
  if (fstat(fd, &info) != 0 || info.st_size <= 0 || info.st_size > kMaxCommandFile) return nullptr;
  const size_t length = static_cast<size_t>(info.st_size);
  char* text = static_cast<char*>(malloc(length));
  if (!text) return nullptr;
  size_t used = 0;
  while (used < length) {
    const ssize_t got = pread(fd, text + used, length - used, static_cast<off_t>(used));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      free(text);
      return nullptr;
    }
    used += static_cast<size_t>(got);
  }
  *size = length;
  return text;
}

// Waits for the program's command. False when the socket closed, a signal came, or the message is
// not a command; the errno worth reporting, if any, in `error`.
bool receive_command(int signals, Command& command, int* error) {
  *error = 0;
  while (true) {
    pollfd watched[2] = {{kControlFd, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (watched[1].revents & POLLIN) {
      signalfd_siginfo info;
      while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (info.ssi_signo != SIGCHLD) return false;
    }
    if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) break;
  }
  char kind = 0;
  iovec data{&kind, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do got = recvmsg(kControlFd, &message, MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  int fds[4] = {-1, -1, -1, -1};
  size_t received = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      if (received < 4) fds[received] = fd;
      else close(fd);
      ++received;
    }
  }
  if (kind != kCommand || received != 4 || (message.msg_flags & MSG_CTRUNC)) {
    *error = EPROTO;
    return false;
  }
  size_t size = 0;
  char* text = read_whole(fds[3], &size);
  close(fds[3]);
  if (!text || !parse_command(text, size, command)) {
    *error = text ? EPROTO : ENOMEM;
    return false;
  }
  for (int i = 0; i < 3; ++i) command.streams[i] = fds[i];
  return true;
}

// The command given on the keeper's own command line (`--run`): false when it is malformed.
bool command_from_arguments(int argc, char** argv, Command& command) {
  if (argc < 4 || strcmp(argv[2], kRunOption) != 0 || argv[3][0] != '/') return false;
  for (int stream = 0; stream < 3; ++stream) command.streams[stream] = stream;
  command.file = argv[3];
  command.argv = argv + 3;
  command.envp = environ;
  return true;
}

// The keeper's own standard streams become /dev/null, so that the command alone holds those it was given.
void let_go_of_standard_streams() {
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  for (int stream = 0; stream < 3; ++stream) dup2(null_fd, stream);
  if (null_fd > 2) close(null_fd);
}

// Closes every descriptor above the standard streams (in the command's child, before its exec: only
// calls safe after vfork).
void close_all_above_streams() {
  if (close_range(3, ~0U, 0) == 0) return;
  struct rlimit limit;
  rlim_t last = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < last)
    last = limit.rlim_cur;
  for (rlim_t fd = 3; fd < last; ++fd) close(static_cast<int>(fd));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 127;
  const pid_t program = static_cast<pid_t>(strtol(argv[1], nullptr, 10));
  const bool run_mode = argc > 2;
  if (run_mode) g_report_end = "\n";

  sigset_t handled, previous;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, kParentDeathSignal);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  sigprocmask(SIG_BLOCK, &handled, &previous);

  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    tell(kFailed, errno);
    return 127;
  }
  // The parent-death signal comes when the program's thread that started the keeper ends: the
  // program starts keepers from a thread that lives as long as it does.
  prctl(PR_SET_PDEATHSIG, kParentDeathSignal);
  if (getppid() != program) return 1;  // the program ended before the signal was armed
  fcntl(kControlFd, F_SETFD, FD_CLOEXEC);

  const int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    tell(kFailed, errno);
    return 127;
  }
  // Static: the vfork below shares this frame with the command until it execs.
  static Command request;
  if (run_mode) {
    if (!command_from_arguments(argc, argv, request)) {
      tell(kFailed, EINVAL);
      return 127;
    }
  } else {
    int request_error = 0;
    if (!receive_command(signals, request, &request_error)) {
      if (request_error != 0) tell(kFailed, request_error);
      return 127;
    }
  }

  // vfork: the command starts at once on this processor, and its exec error (if any) comes back
  // through memory both share until it execs.
  const pid_t keeper = getpid();
  volatile int exec_error = 0;
  const pid_t command = vfork();
  if (command < 0) {
    tell(kFailed, errno);
    return 127;
  }
  if (command == 0) {
    // Should the keeper itself be killed outright, its direct child goes with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != keeper) _exit(127);
    for (int stream = 0; stream < 3; ++stream) {
      if (dup2(request.streams[stream], stream) < 0) {
        exec_error = errno;
        _exit(127);
      }
    }
    if (request.folder && chdir(request.folder) != 0) {
      exec_error = errno;
      _exit(127);
    }
    // The command holds its three streams and nothing else: not the keeper's socket, not what the
    // keeper's starter left open, whatever its close-on-exec flag.
    close_all_above_streams();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    execve(request.file, request.argv, request.envp);
    exec_error = errno;
    _exit(127);
  }
  if (exec_error != 0) {
    int ignored = 0;
    while (waitpid(command, &ignored, 0) < 0 && errno == EINTR) {
    }
    tell(kFailed, exec_error);
    return 127;
  }
  g_command = command;

  // Let go of the command's streams and folder, and of anything else inherited: the command alone
  // holds them.
  if (run_mode)
    let_go_of_standard_streams();
  else
    for (int stream = 0; stream < 3; ++stream) close(request.streams[stream]);
  if (chdir("/") != 0) {
  }
  if (signals > kControlFd + 1) close_range(kControlFd + 1, static_cast<unsigned>(signals) - 1, 0);
  close_range(static_cast<unsigned>(signals) + 1, ~0U, 0);

  tell(kStarted, command);

  while (true) {
    const bool children_left = reap(false);
    if (g_command_ended && !children_left) return g_command_code;
    pollfd watched[2] = {{kControlFd, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return finish();
    }
    if (watched[1].revents & POLLIN) {
      signalfd_siginfo info;
      while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (info.ssi_signo != SIGCHLD) return finish();
    }
    if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char message[16];
      const ssize_t length = recv(kControlFd, message, sizeof message, MSG_DONTWAIT);
      if (length == 0 || (length < 0 && errno != EAGAIN && errno != EINTR)) return finish();
      if (length > 0 && message[0] == kTerminate) end_tree();
      if (length > 0 && message[0] == kKillCommand && !g_command_ended) kill(g_command, SIGKILL);
    }
  }
}
