#pragma once

// What the program-level GUI tests and the idle benchmark share: shell commands (xdotool, import),
// bounded waits, the test certificates, the machine-wide slot of the GUI test port, and the real
// program started in its own job with a private HOME.
//
// The GUI program's service origin is compiled in (https://127.0.0.1:{port}), so every GUI run on
// this machine (other build folders, other displays) needs the same port. A run takes the port's
// slot (an advisory lock in the temporary folder) for its whole length and binds without
// SO_REUSEPORT: two runs at once queue instead of silently sharing the port, where the kernel
// would hand each connection of the program to either test's server.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/jobs.hpp"

extern char** environ;

namespace talvo::testing {

namespace gui_fs = std::filesystem;

// Runs a shell command; its standard output.
inline std::string run(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  return output;
}

// The text without its trailing line breaks.
inline std::string chomp(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// `xdotool getwindowgeometry --shell` of a window, read into numbers (X, Y, WIDTH, HEIGHT).
inline std::map<std::string, int> window_geometry(const std::string& window) {
  std::map<std::string, int> values;
  std::istringstream lines(run("xdotool getwindowgeometry --shell " + window));
  std::string line;
  while (std::getline(lines, line))
    if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  return values;
}

// Polls `done` every `step` until it holds or `limit` has passed.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(200)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

// A test CA and a server certificate for 127.0.0.1 signed by it (ca.pem, server.pem, server.key).
inline std::expected<void, std::string> make_test_certificates(const gui_fs::path& dir) {
  std::error_code error;
  gui_fs::create_directories(dir, error);
  if (error) return std::unexpected("cannot create " + dir.string() + ": " + error.message());
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
  const std::string script =
      "cd '" + dir.string() + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj '/CN=Talvo Test CA' 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout server.key "
      "-out server.csr -subj '/CN=127.0.0.1' 2>/dev/null && openssl x509 -req -in server.csr -CA ca.pem "
      "-CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf 2>/dev/null";
  if (std::system(script.c_str()) != 0) return std::unexpected("openssl could not make the test certificates");
  return {};
}

// Socket options for a test server on a fixed port: SO_REUSEADDR (a port in TIME_WAIT can be bound
// again) but never SO_REUSEPORT, so a port held by another listener fails to bind.
inline void exclusive_port_options(int socket) {
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

namespace gui_detail {

// The start time of a process (field 22 of /proc/<pid>/stat), to tell it from a later one that got
// the same pid.
inline std::optional<unsigned long long> process_start_time(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index)
    if (index == 22) return std::stoull(field);
  return std::nullopt;
}

inline gui_fs::path slot_file(int port, const char* suffix) {
  return gui_fs::temp_directory_path() / ("talvo-gui-" + std::to_string(port) + suffix);
}

}  // namespace gui_detail

// The machine-wide slot of the GUI port, held until destroyed. Taking it ends a program that an
// earlier run left behind (a test process killed before it could end its job).
class GuiPortSlot {
 public:
  GuiPortSlot(int port, std::chrono::seconds limit) : port_(port) {
    const gui_fs::path file = gui_detail::slot_file(port, ".lock");
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      error_ = "cannot open " + file.string();
      return;
    }
    const bool taken = wait_until([&] { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }, limit,
                                  std::chrono::milliseconds(250));
    if (!taken) {
      error_ = "another GUI test run held port " + std::to_string(port) + " for more than " +
               std::to_string(limit.count()) + " s (" + file.string() + ")";
      ::close(fd_);
      fd_ = -1;
      return;
    }
    end_leftover();
  }
  ~GuiPortSlot() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  GuiPortSlot(const GuiPortSlot&) = delete;
  GuiPortSlot& operator=(const GuiPortSlot&) = delete;

  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // What the slot's holder started, for the next holder to end when this run dies before it can.
  void record_program(int pid) const {
    std::ofstream(gui_detail::slot_file(port_, ".program"))
        << pid << ' ' << gui_detail::process_start_time(pid).value_or(0) << '\n';
  }
  void forget_program() const {
    std::error_code ignored;
    gui_fs::remove(gui_detail::slot_file(port_, ".program"), ignored);
  }

 private:
  void end_leftover() const {
    std::ifstream in(gui_detail::slot_file(port_, ".program"));
    int pid = 0;
    unsigned long long started = 0;
    if (in >> pid >> started && pid > 1 && gui_detail::process_start_time(pid) == started) {
      std::fprintf(stderr, "ending program %d left by an earlier GUI test run\n", pid);
      ::kill(-pid, SIGKILL);  // its process group: the program and its web processes
      ::kill(pid, SIGKILL);
    }
    forget_program();
  }

  int port_;
  int fd_ = -1;
  std::string error_;
};

// A fresh folder under the temporary folder, removed with everything in it when destroyed (also
// when the test stops at a failed assertion).
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name)
      : path_(gui_fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::error_code ignored;
    gui_fs::remove_all(path_, ignored);
    gui_fs::create_directories(path_, ignored);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    gui_fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const gui_fs::path& path() const { return path_; }

 private:
  gui_fs::path path_;
};

// The environment of the program under test: the caller's, with HOME and the XDG folders moved
// under `home`, WebKit's sandbox off (it cannot start as root in a container) and software
// rendering (Xvfb), plus `extra` ("NAME=value").
inline std::vector<std::string> program_environment(const gui_fs::path& home,
                                                    const std::vector<std::string>& extra = {}) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    if (text.starts_with("HOME=") || text.starts_with("XDG_")) continue;
    environment.push_back(text);
  }
  environment.push_back("HOME=" + home.string());
  environment.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  environment.push_back("XDG_DATA_HOME=" + (home / "data").string());
  environment.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  environment.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  environment.push_back("LIBGL_ALWAYS_SOFTWARE=1");
  for (const auto& entry : extra) environment.push_back(entry);
  return environment;
}

// The processes (zombies aside) whose command line or environment names `path`: what a test run whose
// home folder it is left running.
inline std::vector<int> processes_naming(const gui_fs::path& path) {
  std::vector<int> found;
  const std::string needle = path.string();
  const auto names = [&needle](const gui_fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(needle) != std::string::npos;
  };
  std::error_code error;
  for (const auto& entry : gui_fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(name) == ::getpid()) continue;
    if (!names(entry.path() / "cmdline") && !names(entry.path() / "environ")) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

// The real program in a kill-on-close job, with a session bus of its own in another: destroying it
// ends the program, all it started and everything the bus started on demand (the accessibility bus
// and its registry), so that no run leaves a daemon behind.
class GuiProgram {
 public:
  static std::expected<GuiProgram, std::string> start(const std::string& executable, const gui_fs::path& home,
                                                      const GuiPortSlot& slot,
                                                      const std::vector<std::string>& extra_environment = {},
                                                      const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> environment = program_environment(home, extra_environment);
    std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("DBUS_SESSION_BUS_ADDRESS="); });

    auto bus_job = platform::create_kill_on_close_job();
    if (!bus_job) return std::unexpected(bus_job.error());
    platform::SpawnOptions bus_options;
    bus_options.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    bus_options.environment = environment;
    bus_options.pipe_stdout = true;
    auto bus = platform::spawn_process(bus_options);
    if (!bus) return std::unexpected("dbus-daemon: " + bus.error());
    if (auto assigned = platform::assign_to_job(*bus_job, *bus); !assigned) return std::unexpected(assigned.error());
    std::string address;
    char c;
    while (platform::read_from(bus->stdout_pipe, &c, 1) == 1 && c != '\n') address += c;
    if (address.empty()) return std::unexpected(std::string("dbus-daemon gave no address"));
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);

    platform::SpawnOptions options;
    options.argv = {executable};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = std::move(environment);
    auto job = platform::create_kill_on_close_job();
    if (!job) return std::unexpected(job.error());
    auto process = platform::spawn_process(options);
    if (!process) return std::unexpected(process.error());
    if (auto assigned = platform::assign_to_job(*job, *process); !assigned) return std::unexpected(assigned.error());
    slot.record_program(process->pid());
    return GuiProgram(std::move(*job), std::move(*process), std::move(*bus_job), std::move(*bus), &slot);
  }
  GuiProgram(GuiProgram&&) = default;
  GuiProgram& operator=(GuiProgram&&) = default;
  ~GuiProgram() { end(); }

  int pid() { return process_.pid(); }
  bool running() { return !process_.try_wait().has_value(); }
  // The program's exit code once it has ended by itself.
  std::optional<int> exit_code() { return process_.try_wait(); }
  // Sends `signal_number` to the program itself: the one child of its job's keeper.
  bool signal(int signal_number) {
    const std::string keeper = std::to_string(process_.pid());
    std::ifstream children("/proc/" + keeper + "/task/" + keeper + "/children");
    int program = 0;
    return children >> program && program > 0 && ::kill(program, signal_number) == 0;
  }
  // Ends the program and everything it started, then its bus; its exit status (1 when the job ended
  // it).
  int end() {
    if (!job_) return exit_code_;
    job_.reset();
    exit_code_ = process_.wait();
    bus_job_.reset();
    bus_.wait();
    if (slot_) slot_->forget_program();
    return exit_code_;
  }

 private:
  GuiProgram(platform::JobHandle job, platform::ChildProcess process, platform::JobHandle bus_job,
             platform::ChildProcess bus, const GuiPortSlot* slot)
      : job_(std::move(job)),
        process_(std::move(process)),
        bus_job_(std::move(bus_job)),
        bus_(std::move(bus)),
        slot_(slot) {}

  platform::JobHandle job_;
  platform::ChildProcess process_;
  platform::JobHandle bus_job_;
  platform::ChildProcess bus_;
  const GuiPortSlot* slot_ = nullptr;
  int exit_code_ = -1;
};

// Runs the command until it ends or `limit` passes (coreutils timeout); its standard output.
inline std::string run_bounded(const std::string& command, std::chrono::seconds limit) {
  return run("timeout " + std::to_string(limit.count()) + " " + command);
}

}  // namespace talvo::testing
