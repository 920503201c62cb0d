// Idle cost of the real program: the GUI test build signs in against the loopback test service and
// polls it; over an interval (60 s by default) this reports, for the program and for each process
// it started (WebKit's web and network processes), the processor time used as a percentage of one
// core (utime + stime from /proc/<pid>/stat) and the resident memory (VmRSS, VmHWM).
// Not a test: run it by hand under X, e.g.
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/tests/talvo_idle_bench 60

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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
  unsigned long long ticks = 0;  // utime + stime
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
  s.parent = std::atoi(values[1].c_str());                       // field 4
  s.ticks = std::stoull(values[11]) + std::stoull(values[12]);  // fields 14 and 15
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.rss_kb = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) s.hwm_kb = std::atol(line.c_str() + 6);
  }
  return s;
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
  std::map<int, Sample> tree;
  if (all.contains(root)) tree[root] = all[root];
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

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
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
  serve_signed_in_account(service, "bench-1", "bench-user", "bench@example.fr");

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

  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const int root = program->pid();
  const auto before = sample_tree(root);
  const std::size_t polls_before = control();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = sample_tree(root);
  const double interval = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t polls = control() - polls_before;

  std::printf("idle, signed in, over %.1f s (%zu status posts):\n", interval, polls);
  std::printf("%-8s %-22s %10s %12s %12s\n", "pid", "process", "CPU %", "VmRSS MiB", "VmHWM MiB");
  double cpu_total = 0;
  long rss_total = 0;
  for (const auto& [pid, late] : after) {
    auto early = before.find(pid);
    const unsigned long long used = late.ticks - (early != before.end() ? early->second.ticks : 0);
    const double cpu = 100.0 * static_cast<double>(used) / static_cast<double>(ticks_per_second) / interval;
    cpu_total += cpu;
    rss_total += late.rss_kb;
    std::printf("%-8d %-22s %10.2f %12.1f %12.1f\n", pid, late.name.c_str(), cpu, late.rss_kb / 1024.0,
                late.hwm_kb / 1024.0);
  }
  std::printf("%-31s %10.2f %12.1f\n", "all", cpu_total, rss_total / 1024.0);
  const bool alive = program->running();
  program->end();
  if (!alive) {
    std::fprintf(stderr, "the program ended during the measurement\n");
    return 1;
  }
  return 0;
}
