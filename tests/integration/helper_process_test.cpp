#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "operations/helper_process.hpp"
#include "platform/jobs.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;

TEST(HelperProcess, ExitStatusText) {
  struct Case {
    std::int32_t code;
    const char* text;
  } cases[] = {
      {0, "exit code: 0"},
      {1, "exit code: 1"},
      {3, "exit code: 3"},
      {2147483647, "exit code: 2147483647"},
      {static_cast<std::int32_t>(0xC0000005u), "exit code: 0xc0000005"},
      {-1, "exit code: 0xffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.code), c.text) << c.code;
}

struct Sleeper {
  platform::JobHandle job;
  platform::ChildProcess child;
};

Sleeper start_sleeper() {
  Sleeper s;
  auto job = platform::create_kill_on_close_job();
  EXPECT_TRUE(job.has_value());
  platform::SpawnOptions options;
  options.argv = {"sleep", "30"};
  auto child = platform::spawn_process(options);
  EXPECT_TRUE(child.has_value());
  s.job = *job;
  s.child = std::move(*child);
  EXPECT_TRUE(platform::assign_to_job(s.job, s.child).has_value());
  return s;
}

TEST(HelperProcess, WatchdogEndsTheJobWhenItsTimeRunsOut) {
  Sleeper s = start_sleeper();
  auto started = std::chrono::steady_clock::now();
  JobWatchdog watchdog = spawn_job_watchdog(s.job, 150ms);
  EXPECT_EQ(s.child.wait(), 1);  // ended by the job's termination
  EXPECT_GE(std::chrono::steady_clock::now() - started, 140ms);
  EXPECT_TRUE(watchdog.fired());
}

TEST(HelperProcess, DismissedOrDroppedWatchdogDoesNothing) {
  for (bool drop : {false, true}) {
    Sleeper s = start_sleeper();
    {
      JobWatchdog watchdog = spawn_job_watchdog(s.job, 100ms);
      if (!drop) {
        watchdog.dismiss();
        EXPECT_FALSE(watchdog.fired());
      }
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(s.child.try_wait().has_value()) << (drop ? "dropped" : "dismissed");
    s.job->terminate();
    EXPECT_EQ(s.child.wait(), 1);
  }
}

}  // namespace
}  // namespace talvo
