// Idle cost of the real program against bare baselines, measured in one run: the GUI test build
// signs in against the loopback test service and polls it; beside it run a bare GTK 3 + WebKitGTK
// window showing the same page, with a bare libcurl poster of the same status once a second on one
// handle on a thread of its process, and the same poster in a process of its own. Over an interval (120 s by default) this reports each process's processor time (from its
// threads' /proc/<pid>/task/<tid>/schedstat, read every half second so that a thread ending in the
// interval keeps what it used; in milliseconds per second and as a percentage of one core), the resident
// memory, the control-loop thread's cost per poll against each poster's, and how many connections the
// program opened to the service once signed in.
// Not a test: run it by hand under X, e.g.
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/tests/talvo_idle_bench 120

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.hpp"
#include "support/signed_in_service.hpp"
#include "support/gui_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvo::testing::FakeAnswer;
using talvo::testing::FakeService;


struct Sample {
  std::string name;
  int parent = 0;
  long rss_kb = 0;
  long hwm_kb = 0;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<Sample> sample(int pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Sample s;
  s.name = stat.substr(open + 1, close - open - 1);
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  if (values.size() < 13) return std::nullopt;
  s.parent = std::atoi(values[1].c_str());  // field 4
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.rss_kb = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) s.hwm_kb = std::atol(line.c_str() + 6);
  }
  return s;
}

// `root` and every process below it among `all`.
std::map<int, Sample> below(int root, const std::map<int, Sample>& all) {
  std::map<int, Sample> tree;
  if (all.contains(root)) tree[root] = all.at(root);
  for (bool grown = true; grown;) {
    grown = false;
    for (const auto& [pid, s] : all)
      if (!tree.contains(pid) && tree.contains(s.parent)) {
        tree[pid] = s;
        grown = true;
      }
  }
  return tree;
}

// The program and every process below it.
std::map<int, Sample> sample_tree(int root) {
  std::map<int, Sample> all;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      const int pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      if (auto s = sample(pid)) all[pid] = *s;
    }
    ::closedir(dir);
  }
  return below(root, all);
}

// Processor time of every thread of some process trees over an interval. A thread's time leaves
// /proc with it, so the threads are read every half second: one that ends during the interval
// loses at most its last half second, instead of taking its whole life off its process's total.
class UsageTracker {
 public:
  struct Thread {
    int pid = 0;
    std::string name;
    unsigned long long first = 0;  // ns on a processor when the interval began (0 if born in it)
    unsigned long long last = 0;
    unsigned long long used() const { return last > first ? last - first : 0; }
  };

  explicit UsageTracker(std::vector<int> roots) : roots_(std::move(roots)) {}

  // The first read starts the interval. A read with `whole` walks /proc for the processes below the
  // roots (the first read always does); the others read the threads of the processes known.
  void read(bool whole = false) {
    if (whole || !started_)
      for (int root : roots_)
        for (const auto& [pid, process] : sample_tree(root)) processes_[pid] = process;
    for (const auto& known : processes_) {
      const int pid = known.first;
      const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
      DIR* dir = ::opendir(tasks.c_str());
      if (!dir) continue;
      while (dirent* entry = ::readdir(dir)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0) continue;
        std::istringstream schedstat(read_text(tasks + "/" + entry->d_name + "/schedstat"));
        unsigned long long used = 0;
        if (!(schedstat >> used)) continue;
        auto [at, added] = threads_.try_emplace(tid);
        if (added) {
          at->second.pid = pid;
          at->second.first = started_ ? 0 : used;
        }
        std::string name = read_text(tasks + "/" + entry->d_name + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        at->second.name = std::move(name);
        at->second.last = used;
      }
      ::closedir(dir);
    }
    started_ = true;
  }

  // Every process seen below a root, with its last sample.
  std::map<int, Sample> tree(int root) const { return below(root, processes_); }

  unsigned long long process_ns(int pid) const {
    unsigned long long ns = 0;
    for (const auto& [tid, thread] : threads_)
      if (thread.pid == pid) ns += thread.used();
    return ns;
  }

  unsigned long long thread_ns(int pid, const std::string& name) const {
    unsigned long long ns = 0;
    for (const auto& [tid, thread] : threads_)
      if (thread.pid == pid && thread.name == name) ns += thread.used();
    return ns;
  }

  const std::map<int, Thread>& threads() const { return threads_; }

 private:
  std::vector<int> roots_;
  bool started_ = false;
  std::map<int, Sample> processes_;
  std::map<int, Thread> threads_;
};

// The program a job's keeper started: the keeper's first child (the keeper itself when it has none).
int started_by_keeper(int keeper) {
  for (const auto& [pid, s] : sample_tree(keeper))
    if (s.parent == keeper) return pid;
  return keeper;
}

// A baseline program in a job of its own, ended with the benchmark.
struct Baseline {
  talvo::platform::JobHandle job;
  talvo::platform::ChildProcess process;
};

std::optional<Baseline> start_baseline(std::vector<std::string> argv, const fs::path& home) {
  talvo::platform::SpawnOptions options;
  options.argv = std::move(argv);
  options.environment = talvo::testing::program_environment(home, {});
  auto job = talvo::platform::create_kill_on_close_job();
  if (!job) return std::nullopt;
  auto process = talvo::platform::spawn_process(options);
  if (!process) return std::nullopt;
  if (!talvo::platform::assign_to_job(*job, *process)) return std::nullopt;
  return Baseline{std::move(*job), std::move(*process)};
}

double ms_per_second(unsigned long long ns, double interval) { return static_cast<double>(ns) / 1e6 / interval; }

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 120;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs an X display: run it under xvfb-run\n");
    return 2;
  }
  talvo::testing::GuiPortSlot slot(TALVO_GUI_PORT, 300s);
  if (!slot.held()) {
    std::fprintf(stderr, "%s\n", slot.error().c_str());
    return 1;
  }
  const fs::path trust = TALVO_GUI_TRUST_DIR;
  if (auto made = talvo::testing::make_test_certificates(trust); !made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  talvo::testing::ScratchFolder scratch("talvo-idle-bench");
  const fs::path home = scratch.path();

  FakeService service(trust / "server.pem", trust / "server.key", TALVO_GUI_PORT);
  if (!service.bound()) {
    std::fprintf(stderr, "port %d is taken by another process\n", TALVO_GUI_PORT);
    return 1;
  }
  service.keep_connections_open();
  serve_signed_in_account(service, "bench-1", "bench-user", "bench@example.fr");
  service.set_default("POST", "/bench/desktop-control", talvo::testing::json_answer("{}"));
  service.set_default("POST", "/bench/window-poster", talvo::testing::json_answer("{}"));

  auto program = talvo::testing::GuiProgram::start(TALVO_GUI_PROGRAM, home, slot);
  if (!program) {
    std::fprintf(stderr, "%s\n", program.error().c_str());
    return 1;
  }
  const auto control = [&] { return service.requests_to("POST", "/api/code-agent/desktop-control").size(); };
  if (!talvo::testing::wait_until([&] { return control() >= 3; }, 150s)) {
    std::fprintf(stderr, "the program never signed in\n");
    return 1;
  }
  std::this_thread::sleep_for(5s);  // past the start-up work

  // The baselines: the same page in a bare window with the same status posted from a thread of its
  // process, and the same poster in a process of its own.
  talvo::testing::ScratchFolder baseline_scratch("talvo-idle-baseline");
  const fs::path status_file = baseline_scratch.path() / "status.json";
  {
    auto posts = service.requests_to("POST", "/api/code-agent/desktop-control");
    std::ofstream(status_file, std::ios::binary) << posts.back().body;
  }
  const std::string origin = service.origin();
  auto window = start_baseline({TALVO_BENCH_WINDOW, origin + "/ide", (trust / "server.pem").string(), "127.0.0.1",
                                origin + "/bench/window-poster", (trust / "ca.pem").string(), "corvane_auth=bench-1",
                                status_file.string()},
                               baseline_scratch.path());
  auto poster = start_baseline({TALVO_BENCH_POSTER, origin + "/bench/desktop-control", (trust / "ca.pem").string(),
                                "corvane_auth=bench-1", status_file.string()},
                               baseline_scratch.path());
  if (!window || !poster) {
    std::fprintf(stderr, "a baseline program did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(8s);  // the bare window loads its page too

  const int root = started_by_keeper(program->pid());
  const int window_pid = started_by_keeper(window->process.pid());
  const int poster_pid = started_by_keeper(poster->process.pid());
  auto program_requests = [&] {
    std::size_t count = 0;
    std::set<int> ports;
    for (const auto& request : service.requests())
      if (request.path.starts_with("/api/")) {
        ++count;
        ports.insert(request.remote_port);
      }
    return std::make_pair(count, ports);
  };
  const auto [requests_before, ports_before] = program_requests();
  UsageTracker usage({root, window_pid, poster_pid});
  usage.read();
  const std::size_t polls_before = control();
  const auto posts_to = [&](const char* path) { return service.requests_to("POST", path).size(); };
  const std::size_t baseline_posts_before = posts_to("/bench/desktop-control");
  const std::size_t window_posts_before = posts_to("/bench/window-poster");
  const auto started = std::chrono::steady_clock::now();
  const auto end = started + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + 500ms));
    usage.read(std::chrono::steady_clock::now() >= end);
  }
  const double interval = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t polls = control() - polls_before;
  const std::size_t baseline_posts = posts_to("/bench/desktop-control") - baseline_posts_before;
  const std::size_t window_posts = posts_to("/bench/window-poster") - window_posts_before;
  const auto [requests_after, ports_after] = program_requests();

  auto print_tree = [&](const char* title, int top) {
    std::printf("%s\n%-8s %-22s %10s %10s %12s %12s\n", title, "pid", "process", "ms/s", "CPU %", "VmRSS MiB",
                "VmHWM MiB");
    double total = 0;
    long rss_total = 0;
    for (const auto& [pid, s] : usage.tree(top)) {
      const double ms = ms_per_second(usage.process_ns(pid), interval);
      total += ms;
      rss_total += s.rss_kb;
      std::printf("%-8d %-22s %10.2f %10.2f %12.1f %12.1f\n", pid, s.name.c_str(), ms, ms / 10.0, s.rss_kb / 1024.0,
                  s.hwm_kb / 1024.0);
    }
    std::printf("%-31s %10.2f %10.2f %12.1f\n", "all", total, total / 10.0, rss_total / 1024.0);
  };
  std::printf("idle, signed in, over %.1f s (%zu status posts; the bare window's poster made %zu, the bare poster "
              "%zu):\n",
              interval, polls, window_posts, baseline_posts);
  print_tree("the program and its web processes:", root);
  print_tree("the bare window (with its poster thread) and its web processes:", window_pid);

  const auto per_post = [](unsigned long long ns, std::size_t posts) {
    return posts ? static_cast<double>(ns) / 1e6 / static_cast<double>(posts) : 0.0;
  };
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  const double program_ms = ms_per_second(usage.process_ns(root), interval);
  const double window_ms = ms_per_second(usage.process_ns(window_pid), interval);
  const double window_poster_ms = ms_per_second(usage.thread_ns(window_pid, "talvo-bare-post"), interval);
  const double poster_ms = ms_per_second(usage.process_ns(poster_pid), interval);
  const double control_per_poll = per_post(usage.thread_ns(root, "talvo-control"), polls);
  const double window_poster_per_post = per_post(usage.thread_ns(window_pid, "talvo-bare-post"), window_posts);
  const double poster_per_post = per_post(usage.process_ns(poster_pid), baseline_posts);
  std::printf("\nown process only (ms of CPU per second):\n");
  std::printf("  talvo-desktop %.3f | bare window with its poster thread %.3f | ratio %.2f\n", program_ms, window_ms,
              ratio(program_ms, window_ms));
  std::printf("  control-loop thread %.3f ms per poll | the bare window's poster thread %.3f ms per post | ratio %.2f\n",
              control_per_poll, window_poster_per_post, ratio(control_per_poll, window_poster_per_post));
  std::printf("with the poster in a process of its own instead:\n");
  std::printf("  talvo-desktop %.3f | bare window %.3f + bare poster %.3f = %.3f | ratio %.2f\n", program_ms,
              window_ms - window_poster_ms, poster_ms, window_ms - window_poster_ms + poster_ms,
              ratio(program_ms, window_ms - window_poster_ms + poster_ms));
  std::printf("  control-loop thread %.3f ms per poll | bare poster %.3f ms per post | ratio %.2f\n", control_per_poll,
              poster_per_post, ratio(control_per_poll, poster_per_post));
  for (const auto& [title, pid] : {std::pair{"the program's threads", root}, std::pair{"the bare window's threads", window_pid}}) {
    std::printf("\n%s (ms of CPU per second):\n", title);
    for (const auto& [tid, thread] : usage.threads()) {
      const double ms = ms_per_second(thread.used(), interval);
      if (thread.pid == pid && ms >= 0.005) std::printf("  %-8d %-18s %8.3f\n", tid, thread.name.c_str(), ms);
    }
  }
  std::set<int> new_ports;
  for (int port : ports_after)
    if (!ports_before.contains(port)) new_ports.insert(port);
  std::printf("  service requests of the program during the interval: %zu, over %zu new connection(s)\n",
              requests_after - requests_before, new_ports.size());

  const bool alive = program->running();
  program->end();
  if (!alive) {
    std::fprintf(stderr, "the program ended during the measurement\n");
    return 1;
  }
  return 0;
}
