// Measures how long "terminal.run" takes to reach the shell: from the call of the executor (or of
// the request runner) to the moment the shell runs its first command, and the whole round trip.
// It also times a quick `true` through the executor against a bare spawn and wait of the same shell,
// the two taken in turn in the same run.
// Not a test: run it by hand, e.g. `build/tests/talvo_terminal_bench 50`.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/state.hpp"
#include "link/bridge/request_runner.hpp"
#include "operations/executor.hpp"
#include "util/uuid.hpp"

namespace {

using namespace talvo;
using Clock = std::chrono::system_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class NullClient final : public HttpClient {
 public:
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override {
    std::lock_guard lock(mutex);
    last_body = request.body;
    posted_at = now_ns();
    HttpResponse response;
    response.status = 200;
    return response;
  }
  std::mutex mutex;
  std::string last_body;
  std::int64_t posted_at = 0;
};

extern "C" char** environ;

// Each measure starts on a quiet machine: what the previous one left to do (the job keeper started
// ahead for the next command, the exit of the last processes) is done by then.
constexpr std::chrono::milliseconds kSettle(30);

// The baseline: bash started with posix_spawn and waited for, nothing else.
double bare_spawn_and_wait_ms(const std::string& bash) {
  const auto started = std::chrono::steady_clock::now();
  char arg0[] = "bash", arg1[] = "-c", arg2[] = "true";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, bash.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

std::string find_bash() {
  for (const char* candidate : {"/usr/bin/bash", "/bin/bash"})
    if (access(candidate, X_OK) == 0) return candidate;
  return "bash";
}

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("%-38s n=%zu  min %.2f  median %.2f  p90 %.2f  max %.2f ms\n", name, ms.size(), ms.front(), at(0.5),
              at(0.9), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const auto root = std::filesystem::temp_directory_path() / ("talvo-bench-" + new_uuid_v4());
  std::filesystem::create_directories(root);
  auto client = std::make_shared<NullClient>();
  State state = new_state(client, nullptr, "https://talvo.test");
  Mission mission;
  mission.id = new_uuid_v4();
  mission.root = root;
  mission.folder = root / "sauvegardes" / mission.id;
  mission.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  mission.terminal = true;
  mission.terminal_auto = true;  // plain commands run without a dialog
  state.current_mission->set(mission);
  const Json args = {{"command", "date +%s%N"}, {"shell", "bash"}};

  std::vector<double> start_ms, total_ms, runner_start_ms, runner_total_ms;
  for (int i = 0; i < runs; ++i) {
    std::this_thread::sleep_for(kSettle);
    const std::int64_t called = now_ns();
    auto result = execute_operation(nullptr, clone_state(state), Operation{mission.id, "terminal.run", args});
    const std::int64_t returned = now_ns();
    if (!result) {
      std::fprintf(stderr, "terminal.run failed: %s\n", result.error().c_str());
      return 1;
    }
    const std::int64_t shell_ran = std::stoll((*result)["result"]["output"].get<std::string>());
    start_ms.push_back((shell_ran - called) / 1e6);
    total_ms.push_back((returned - called) / 1e6);

    std::this_thread::sleep_for(kSettle);
    const std::int64_t runner_called = now_ns();
    run_service_request(RequestJob{nullptr, clone_state(state), Operation{mission.id, "terminal.run", args}, "s", "r"});
    const Json body = Json::parse(client->last_body);
    const std::int64_t runner_shell = std::stoll(body["result"]["data"]["result"]["output"].get<std::string>());
    runner_start_ms.push_back((runner_shell - runner_called) / 1e6);
    runner_total_ms.push_back((client->posted_at - runner_called) / 1e6);
  }
  const Json quick = {{"command", "true"}, {"shell", "bash"}};
  const std::string bash = find_bash();
  std::vector<double> quick_ms, bare_ms;
  for (int i = 0; i < runs; ++i) {
    std::this_thread::sleep_for(kSettle);
    const auto called = std::chrono::steady_clock::now();
    auto result = execute_operation(nullptr, clone_state(state), Operation{mission.id, "terminal.run", quick});
    quick_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - called).count());
    if (!result) {
      std::fprintf(stderr, "terminal.run failed: %s\n", result.error().c_str());
      return 1;
    }
    std::this_thread::sleep_for(kSettle);
    bare_ms.push_back(bare_spawn_and_wait_ms(bash));
  }
  report("executor: call -> shell runs", start_ms);
  report("executor: call -> value returned", total_ms);
  report("runner: call -> shell runs", runner_start_ms);
  report("runner: call -> result posted", runner_total_ms);
  report("executor: `true` call -> value", quick_ms);
  report("baseline: bare spawn and wait of bash", bare_ms);
  std::printf("ratio of medians (executor `true` / bare spawn): %.2f\n", median(quick_ms) / median(bare_ms));
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
