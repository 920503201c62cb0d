#pragma once

// A private desktop for the UI-automation helper's tests: an X server of its own (Xvfb, on the
// first free display), a session bus, the accessibility bus (at-spi-bus-launcher, which starts
// at-spi2-registryd), and the small GTK test application. Everything runs in one process group
// with a private HOME and runtime folder, and ends with the desktop object: the test process is
// the child subreaper of what it starts, so that even daemons that detach come back to it, and
// `leftovers` tells whether anything survived.
//
// Waits are bounded and poll for a condition (a line, a property, a reply); none sleeps for a
// time-out of the helper.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/job_keepers.hpp"

#include <nlohmann/json.hpp>

namespace talvo::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// The request as the program writes it: compact JSON, members in byte order of their names, in
// standard base64.
inline std::string encode_request(const nlohmann::json& request) { return base64(request.dump()); }

struct HelperRun {
  int status = -1;          // waitpid status
  std::string output;       // standard output, whole
  nlohmann::json reply;     // the parsed output (discarded when it is not JSON)
  Clock::duration took{};

  bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  std::string error() const { return reply.is_object() ? reply.value("error", "") : std::string(); }
  bool ok() const { return reply.is_object() && reply.value("ok", false); }
};

// Environment changes: a value sets the variable, none removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class UiaDesktop {
 public:
  struct Options {
    bool buses = true;        // the session bus and the accessibility bus
    bool application = true;  // the GTK test application
    std::string title = "Fenêtre d'essai — « automatisation »";
    int labels = 0;  // extra labels in the main window
  };

  UiaDesktop() : UiaDesktop(Options{}) {}
  explicit UiaDesktop(Options options) : options_(std::move(options)) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    failure_ = start();
  }

  ~UiaDesktop() { stop(); }
  UiaDesktop(const UiaDesktop&) = delete;
  UiaDesktop& operator=(const UiaDesktop&) = delete;

  // Empty when everything came up.
  const std::string& failure() const { return failure_; }
  pid_t app_pid() const { return app_pid_; }
  Display* x() const { return display_; }
  const std::string& title() const { return options_.title; }

  // Runs `program` (the shipped helper unless told) with the request, in this desktop's
  // environment changed by `changes`; waits for its end (40 s at most, then kills it).
  HelperRun run_helper(const std::vector<std::string>& arguments, const EnvChanges& changes = {},
                       const char* program = TALVO_UIA_HELPER) const {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    HelperRun run;
    int out = -1;
    const auto start = Clock::now();
    const pid_t pid = spawn(argv, environment(changes), &out, -1);
    if (pid < 0) return run;
    run.output = read_all(out, 40s);
    ::close(out);
    if (!reap(pid, 5s, run.status)) {
      ::kill(pid, SIGKILL);
      reap(pid, 5s, run.status);
    }
    run.took = Clock::now() - start;
    try {
      run.reply = nlohmann::json::parse(run.output);
    } catch (const nlohmann::json::exception&) {
    }
    return run;
  }

  HelperRun request(const nlohmann::json& request, const EnvChanges& changes = {},
                    const char* program = TALVO_UIA_HELPER) const {
    return run_helper({encode_request(request)}, changes, program);
  }

  // The window object that "windows" lists for `pid` with `title` (by default the application's
  // main window).
  std::optional<nlohmann::json> listed_window(std::optional<pid_t> pid = std::nullopt,
                                              std::optional<std::string> title = std::nullopt) const {
    const auto run = request({{"op", "windows"}});
    if (!run.ok() || !run.reply.contains("windows")) return std::nullopt;
    const auto wanted = static_cast<std::uint64_t>(pid.value_or(app_pid_));
    const std::string wanted_title = title.value_or(options_.title);
    for (const auto& window : run.reply["windows"])
      if (window.value("pid", std::uint64_t{0}) == wanted && window.value("title", "") == wanted_title) return window;
    return std::nullopt;
  }

  // A request for a granted window, as the program builds it: the agent's arguments with "op",
  // "mission" and the grant's "exe", "started" and "handle".
  static nlohmann::json for_window(const nlohmann::json& grant, const std::string& op, nlohmann::json args = {}) {
    if (args.is_null()) args = nlohmann::json::object();
    args["op"] = op;
    args["mission"] = "2f1d5a52-7c1b-4a8e-9a55-4f0d8d1c2b3a";
    if (!args.contains("pid")) args["pid"] = grant["pid"];
    for (const char* key : {"exe", "started", "handle"}) args[key] = grant.contains(key) ? grant[key] : nullptr;
    return args;
  }

  // Waits until the application has registered with the accessibility bus: its snapshot answers.
  bool wait_accessible(const nlohmann::json& grant, Clock::duration limit = 30s) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (request(for_window(grant, "snapshot")).ok()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Waits for the application to print `line` (a whole line), `limit` at most.
  bool wait_app_line(const std::string& line, Clock::duration limit = 15s) {
    const auto end = Clock::now() + limit;
    while (true) {
      for (auto newline = app_output_.find('\n'); newline != std::string::npos; newline = app_output_.find('\n')) {
        const std::string got = app_output_.substr(0, newline);
        app_output_.erase(0, newline + 1);
        app_lines_.push_back(got);
        if (got == line) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0 || app_out_ < 0) return false;
      pollfd fd{app_out_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const auto got = ::read(app_out_, buffer, sizeof buffer);
      if (got <= 0) {
        ::close(app_out_);
        app_out_ = -1;
        continue;
      }
      app_output_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Every line the application printed so far that `wait_app_line` has read.
  const std::vector<std::string>& app_lines() const { return app_lines_; }

  // Ends the application (a signal), waits for it; false when it did not end.
  bool kill_application(int signal = SIGKILL) {
    if (app_pid_ <= 0) return false;
    ::kill(app_pid_, signal);
    int status = 0;
    const bool ended = reap(app_pid_, 10s, status);
    if (ended) app_pid_ = -1;
    return ended;
  }

  // Starts another copy of the application with `title`; its pid.
  pid_t start_another_application(const std::string& title) {
    int out = -1;
    const pid_t pid = spawn({TALVO_UIA_FIXTURE_APP, title}, environment({}), &out, group_);
    if (pid > 0) extra_apps_.push_back({pid, out});
    return pid;
  }

  // Live processes that came back to the test process (a daemon that left its parent) without
  // having been started by this desktop.
  std::vector<pid_t> foreign_children() const {
    std::vector<pid_t> out;
    for (const pid_t pid : children())
      if (std::find(spawned_.begin(), spawned_.end(), pid) == spawned_.end()) out.push_back(pid);
    return out;
  }

  // Ends everything this desktop started; afterwards `leftovers` is empty when nothing survived.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    if (display_ != nullptr) XCloseDisplay(display_);
    display_ = nullptr;
    if (app_out_ >= 0) ::close(app_out_);
    for (auto& [pid, fd] : extra_apps_) ::close(fd);
    if (group_ > 0) {
      ::kill(-group_, SIGTERM);
      const auto end = Clock::now() + 10s;
      while (Clock::now() < end && (::kill(-group_, 0) == 0 || reap_any())) {
        reap_any();
        std::this_thread::sleep_for(20ms);
      }
      if (::kill(-group_, 0) == 0) ::kill(-group_, SIGKILL);
      const auto last = Clock::now() + 5s;
      while (Clock::now() < last && reap_any()) {
      }
    }
    for (const auto& stray : children()) {  // anything that left the group but came back to us
      ::kill(stray, SIGKILL);
      int status = 0;
      ::waitpid(stray, &status, 0);
      leftovers_.push_back(stray);
    }
    if (group_ > 0 && ::kill(-group_, 0) == 0) leftovers_.push_back(-group_);
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }

  // Processes still alive after `stop`: those that had left the process group (and were killed
  // then) and, as a negative number, the group itself when it survived.
  const std::vector<pid_t>& leftovers() const { return leftovers_; }

 private:
  std::string start() {
    char pattern[] = "/tmp/talvo-uia-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return "mkdtemp failed";
    home_ = pattern;
    runtime_ = home_ + "/run";
    ::mkdir(runtime_.c_str(), 0700);

    // The X server writes its display number on the descriptor it is given once it is ready.
    int x_ready = -1;
    const pid_t xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                             environment({}), nullptr, 0, &x_ready);
    if (xvfb < 0) return "cannot start Xvfb";
    group_ = xvfb;
    const std::string number = read_line(x_ready, 30s);
    ::close(x_ready);
    if (number.empty()) return "Xvfb gave no display number";
    env_["DISPLAY"] = ":" + number;
    display_ = XOpenDisplay(env_["DISPLAY"]->c_str());
    if (display_ == nullptr) return "cannot open " + *env_["DISPLAY"];

    if (options_.buses) {
      int bus_ready = -1;
      const pid_t bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, environment({}), nullptr,
                              group_, &bus_ready);
      if (bus < 0) return "cannot start dbus-daemon";
      const std::string address = read_line(bus_ready, 30s);
      ::close(bus_ready);
      if (address.empty()) return "dbus-daemon gave no address";
      env_["DBUS_SESSION_BUS_ADDRESS"] = address;
      if (spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, environment({}), nullptr, group_) < 0)
        return "cannot start at-spi-bus-launcher";
      // The launcher publishes the accessibility bus on the display once the bus runs.
      if (!wait_for([&] { return root_property("AT_SPI_BUS"); }, 30s)) return "no accessibility bus on the display";
    }

    if (options_.application) {
      // Without buses, GTK's accessibility bridge would have the D-Bus library start a session bus
      // for the display by itself: the application goes without it.
      EnvChanges app_env;
      if (!options_.buses) app_env["NO_AT_BRIDGE"] = "1";
      std::vector<std::string> argv{TALVO_UIA_FIXTURE_APP, options_.title};
      if (options_.labels > 0) argv.push_back("--labels=" + std::to_string(options_.labels));
      app_pid_ = spawn(argv, environment(app_env), &app_out_, group_);
      if (app_pid_ < 0) return "cannot start the test application";
      if (!wait_app_line("ready", 30s)) return "the test application did not show its window";
    }
    return {};
  }

  bool root_property(const char* name) const {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const Atom atom = XInternAtom(display_, name, False);
    const bool found = XGetWindowProperty(display_, DefaultRootWindow(display_), atom, 0, 0, False, AnyPropertyType,
                                          &type, &format, &count, &remaining, &data) == Success &&
                       type != None;
    if (data != nullptr) XFree(data);
    return found;
  }

  template <typename F>
  static bool wait_for(F&& done, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A clean environment: nothing of the machine's own session leaks in.
  std::vector<std::string> environment(const EnvChanges& changes) const {
    std::map<std::string, std::optional<std::string>> env{
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", home_},
        {"XDG_RUNTIME_DIR", runtime_},
        {"XDG_CONFIG_HOME", home_ + "/config"},
        {"XDG_CACHE_HOME", home_ + "/cache"},
        {"XDG_DATA_HOME", home_ + "/data"},
        {"LANG", "C.UTF-8"},
        {"GDK_BACKEND", "x11"},
        {"GSETTINGS_BACKEND", "memory"},
    };
    for (const auto& [key, value] : env_) env[key] = value;
    for (const auto& [key, value] : changes) env[key] = value;
    std::vector<std::string> out;
    for (const auto& [key, value] : env)
      if (value) out.push_back(key + "=" + *value);
    return out;
  }

  // Starts a process in the desktop's group (`group` 0: a new group it leads; -1: the desktop's
  // group when there is one). `out`: a pipe from its standard output. `ready`: a pipe from its
  // descriptor 3.
  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* out, pid_t group,
              int* ready = nullptr) const {
    int out_pipe[2] = {-1, -1};
    int ready_pipe[2] = {-1, -1};
    if (out != nullptr && ::pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
    if (ready != nullptr && ::pipe2(ready_pipe, O_CLOEXEC) != 0) return -1;
    if (group < 0) group = group_;
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, group > 0 ? group : 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(out != nullptr ? out_pipe[1] : null_fd, 1);
      ::dup2(null_fd, 2);
      if (ready != nullptr) ::dup2(ready_pipe[1], 3);
      ::close_range(ready != nullptr ? 4 : 3, ~0U, 0);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (pid > 0 && group >= 0) ::setpgid(pid, group > 0 ? group : pid);  // both sides: no race with exec
    if (pid > 0) spawned_.push_back(pid);
    if (out != nullptr) {
      ::close(out_pipe[1]);
      *out = out_pipe[0];
    }
    if (ready != nullptr) {
      ::close(ready_pipe[1]);
      *ready = ready_pipe[0];
    }
    return pid;
  }

  static std::string read_all(int fd, Clock::duration limit) {
    std::string text;
    const auto end = Clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[65536];
      const auto got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

  static std::string read_line(int fd, Clock::duration limit) {
    std::string text;
    const auto end = Clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return {};
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return {};
      char buffer[512];
      const auto got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) return {};
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text.substr(0, text.find('\n'));
  }

  static bool reap(pid_t pid, Clock::duration limit, int& status) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) return true;
      if (got < 0) return errno == ECHILD;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Reaps one ended child, if any; whether one was reaped.
  static bool reap_any() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) > 0;
  }

  // The live processes whose parent is this test process.
  static std::vector<pid_t> children() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == self && state != 'Z' &&
          // a job keeper of this process waiting for its next command belongs to it, not to the desktop
          !is_waiting_job_keeper(pid))
        out.push_back(pid);
    }
    ::closedir(proc);
    return out;
  }

  Options options_;
  std::string failure_;
  std::string home_;
  std::string runtime_;
  std::map<std::string, std::optional<std::string>> env_;
  Display* display_ = nullptr;
  pid_t group_ = -1;
  pid_t app_pid_ = -1;
  int app_out_ = -1;
  std::string app_output_;
  std::vector<std::string> app_lines_;
  std::vector<std::pair<pid_t, int>> extra_apps_;
  std::vector<pid_t> leftovers_;
  mutable std::vector<pid_t> spawned_;
  bool stopped_ = false;
};

}  // namespace talvo::testing
