#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/jobs.hpp"
#include "support/job_keepers.hpp"

namespace talvo::platform {
namespace {

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Alive and not a zombie.
bool running(int pid) {
  if (!alive(pid)) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

bool gone_within(int pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !running(pid);
}

// A shell that starts a long-lived grandchild, prints its pid and waits.
ChildProcess start_family() {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "sleep 300 & echo $!; wait"};
  options.pipe_stdout = true;
  auto child = spawn_process(options);
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

int read_pid(ChildProcess& child) {
  std::string text;
  char c;
  while (::read(child.stdout_pipe.get(), &c, 1) == 1 && c != '\n') text += c;
  return std::stoi(text);
}

TEST(Jobs, TheLastOwnerLettingGoEndsTheChildAndItsGrandchild) {
  auto job = create_kill_on_close_job();
  ASSERT_TRUE(job) << job.error();
  ChildProcess child = start_family();
  ASSERT_TRUE(assign_to_job(*job, child));
  int child_pid = child.pid();
  int grandchild_pid = read_pid(child);
  ASSERT_TRUE(running(child_pid));
  ASSERT_TRUE(running(grandchild_pid));

  JobHandle second_owner = *job;
  job->reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(running(child_pid)) << "one owner remains";
  EXPECT_TRUE(running(grandchild_pid));

  second_owner.reset();
  EXPECT_TRUE(gone_within(grandchild_pid, std::chrono::seconds(5)));
  EXPECT_EQ(child.wait(), 1);  // ended by the job
  // The leader's entry is still held by `child`: its pid cannot have gone to a stranger.
  EXPECT_TRUE(alive(child_pid));
  EXPECT_FALSE(running(child_pid));
}

TEST(Jobs, TerminateThenDrop) {
  auto job = create_kill_on_close_job();
  ASSERT_TRUE(job);
  ChildProcess child = start_family();
  ASSERT_TRUE(assign_to_job(*job, child));
  int grandchild_pid = read_pid(child);
  int child_pid = child.pid();

  (*job)->terminate();
  EXPECT_EQ(child.wait(), 1);
  EXPECT_TRUE(gone_within(grandchild_pid, std::chrono::seconds(5)));
  (*job)->terminate();  // again, harmless
  job->reset();
  child = ChildProcess{};  // last owner of the entry: reaped now
  EXPECT_TRUE(gone_within(child_pid, std::chrono::seconds(5)));
  EXPECT_FALSE(alive(child_pid));
}

TEST(Jobs, ExitCodesOfChildrenThatEndOnTheirOwn) {
  auto job = create_kill_on_close_job();
  ASSERT_TRUE(job);
  SpawnOptions options;
  options.argv = {"sh", "-c", "exit 7"};
  auto child = spawn_process(options);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(assign_to_job(*job, *child));
  EXPECT_EQ(child->wait(), 7);
  EXPECT_EQ(child->wait(), 7);
  EXPECT_EQ(child->try_wait(), 7);
}

TEST(Jobs, AMissingProgramGivesTheSystemsReasonAndCode) {
  SpawnOptions options;
  options.argv = {"/nonexistent/talvo-helper"};
  auto child = spawn_process(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");

  options.argv = {"talvo-no-such-program-anywhere"};
  child = spawn_process(options);
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().ends_with("(os error 2)")) << child.error();
}

// The command's whole description crosses over to its keeper: folder, arguments, environment and
// streams; a folder that cannot be entered gives the system's reason.
TEST(Jobs, ACommandGetsItsFolderArgumentsEnvironmentAndStreams) {
  const std::string folder = ::testing::TempDir() + "talvo jobs é";
  std::filesystem::create_directories(folder);
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "printf '%s|%s|%s|%s|' \"$PWD\" \"$1\" \"$TALVO_PROBE\" \"$HOME\"; cat", "zéro",
                  "un deux « trois »"};
  options.cwd = folder;
  options.environment = std::vector<std::string>{"HOME=/nowhere", "TALVO_PROBE=old", "PATH=/usr/bin:/bin"};
  options.environment_overrides = {{"TALVO_PROBE", "a=b c"}};
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  auto child = spawn_process(options);
  ASSERT_TRUE(child) << child.error();
  const std::string input = "entrée\n";
  ASSERT_EQ(::write(child->stdin_pipe.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  child->stdin_pipe.reset();
  std::string output;
  char block[256];
  for (long got; (got = read_from(child->stdout_pipe, block, sizeof block)) > 0;) output.append(block, got);
  EXPECT_EQ(output, folder + "|un deux « trois »|a=b c|/nowhere|entrée\n");
  EXPECT_EQ(child->wait(), 0);
  std::filesystem::remove_all(folder);

  options.cwd = folder + "/absent";
  auto refused = spawn_process(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No such file or directory (os error 2)");
}

// The children of a process, from each of its threads' list.
std::vector<int> children_of(int pid) {
  std::vector<int> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream children(task.path() / "children");
    for (int child; children >> child;) found.push_back(child);
  }
  return found;
}

// The keepers of this process started ahead and waiting for a command.
std::vector<int> keepers_waiting() {
  std::vector<int> found;
  for (int pid : children_of(::getpid()))
    if (testing::is_waiting_job_keeper(pid) && running(pid)) found.push_back(pid);
  return found;
}

TEST(Jobs, AKeeperStartedAheadThatWasKilledIsReplaced) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "exit 3"};
  auto first = spawn_process(options);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->wait(), 3);  // its end has the next keeper started ahead

  std::vector<int> waiting;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((waiting = keepers_waiting()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(waiting.size(), 1u);
  ::kill(waiting[0], SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto second = spawn_process(options);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->pid(), waiting[0]);
  EXPECT_EQ(second->wait(), 3);
}

// Commands started together while no keeper waits ahead each get one at once, even while every command
// started before them still runs.
TEST(Jobs, CommandsStartedTogetherDoNotWaitForEachOther) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "sleep 30"};
  auto running = spawn_process(options);  // takes the keeper waiting ahead, if any
  ASSERT_TRUE(running) << running.error();
  std::vector<std::expected<ChildProcess, std::string>> started;
  for (int i = 0; i < 3; ++i) started.emplace_back(std::unexpected(std::string("not started")));
  const auto begin = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> threads;
    for (auto& slot : started) threads.emplace_back([&slot, &options] { slot = spawn_process(options); });
    for (auto& thread : threads) thread.join();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  for (auto& child : started) {
    ASSERT_TRUE(child) << child.error();
    child->kill();
    EXPECT_EQ(child->wait(), 1);
  }
  running->kill();
  EXPECT_EQ(running->wait(), 1);
}

TEST(Jobs, AFailedAssignmentLeavesNoChildRunning) {
  auto job = create_kill_on_close_job();
  ASSERT_TRUE(job);
  SpawnOptions options;
  options.argv = {"sleep", "300"};
  options.own_group = false;  // not a group leader: cannot be tied to the job
  auto child = spawn_process(options);
  ASSERT_TRUE(child);
  int pid = child->pid();
  auto assigned = assign_to_job(*job, *child);
  ASSERT_FALSE(assigned);
  EXPECT_TRUE(assigned.error().ends_with(")")) << assigned.error();
  EXPECT_NE(assigned.error().find(" (os error "), std::string::npos) << assigned.error();
  EXPECT_FALSE(running(pid));

  // A job already holding a process refuses a second one, which is killed too.
  ChildProcess first = start_family();
  ASSERT_TRUE(assign_to_job(*job, first));
  options.own_group = true;
  auto second = spawn_process(options);
  ASSERT_TRUE(second);
  int second_pid = second->pid();
  EXPECT_FALSE(assign_to_job(*job, *second));
  EXPECT_FALSE(running(second_pid));
}

TEST(Jobs, KillAllEndsEveryLiveJob) {
  auto job = create_kill_on_close_job();
  ASSERT_TRUE(job);
  ChildProcess child = start_family();
  ASSERT_TRUE(assign_to_job(*job, child));
  int grandchild_pid = read_pid(child);
  kill_all_jobs();
  EXPECT_EQ(child.wait(), 1);
  EXPECT_TRUE(gone_within(grandchild_pid, std::chrono::seconds(5)));
}

TEST(Jobs, PipesAreNotInheritedByOtherChildren) {
  SpawnOptions options;
  options.argv = {"cat"};
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  auto cat = spawn_process(options);
  ASSERT_TRUE(cat);
  // A second child started meanwhile must not hold cat's stdin open.
  SpawnOptions other;
  other.argv = {"sleep", "2"};
  auto sleeper = spawn_process(other);
  ASSERT_TRUE(sleeper);
  ASSERT_EQ(::write(cat->stdin_pipe.get(), "hi", 2), 2);
  cat->stdin_pipe.reset();
  std::string out;
  char buffer[16];
  ssize_t n;
  auto start = std::chrono::steady_clock::now();
  while ((n = ::read(cat->stdout_pipe.get(), buffer, sizeof buffer)) > 0) out.append(buffer, n);
  EXPECT_EQ(out, "hi");
  EXPECT_EQ(cat->wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  sleeper->kill();
}

}  // namespace
}  // namespace talvo::platform

namespace talvo::platform {
namespace {

// Process group of a process, from /proc/<pid>/stat; -1 when it is gone.
long process_group(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string state;
  long parent = 0, group = -1;
  fields >> state >> parent >> group;
  return group;
}

TEST(JobKeeper, WhatLeavesItsGroupOrSessionEndsWithTheJob) {
  // Each command puts a process out of its process group, prints that process's pid and ends with 3.
  struct Case {
    const char* name;
    const char* script;
    bool by_terminate;  // otherwise by the last owner letting go
  };
  const Case cases[] = {
      {"setsid", "setsid sh -c 'echo $$; exec sleep 300' & exit 3", true},
      {"set -m", "set -m; sleep 300 & echo $!; exit 3", false},
      {"double fork then setsid", "(setsid sh -c 'echo $$; exec sleep 300' &); exit 3", true},
      {"setsid -f", "setsid -f sh -c 'echo $$; exec sleep 300'; exit 3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = create_kill_on_close_job();
    ASSERT_TRUE(job) << job.error();
    SpawnOptions options;
    options.argv = {"/bin/bash", "-c", c.script};
    options.pipe_stdout = true;
    auto child = spawn_process(options);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(assign_to_job(*job, *child));
    const int escapee = read_pid(*child);
    ASSERT_TRUE(running(escapee));
    EXPECT_NE(process_group(escapee), process_group(child->pid()));

    // The command's exit code comes as soon as it ends, although what it started still runs.
    EXPECT_EQ(child->wait(), 3);
    EXPECT_EQ(child->try_wait(), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(running(escapee)) << "the job still holds it";

    if (c.by_terminate)
      (*job)->terminate();
    else
      job->reset();
    EXPECT_TRUE(gone_within(escapee, std::chrono::seconds(5)));
    EXPECT_EQ(child->wait(), 3) << "an ended command keeps its own code";
  }
}

TEST(JobKeeper, TerminateGivesExitCodeOneAndKillEndsTheCommandAlone) {
  auto job = create_kill_on_close_job();
  ASSERT_TRUE(job);
  ChildProcess child = start_family();
  ASSERT_TRUE(assign_to_job(*job, child));
  const int grandchild = read_pid(child);
  EXPECT_FALSE(child.try_wait().has_value());
  auto polled = child.poll_exit();
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_FALSE(polled->has_value());

  // The shell alone: its background sleep stays in the job.
  child.kill();
  EXPECT_EQ(child.wait(), 1);
  EXPECT_TRUE(running(grandchild));
  (*job)->terminate();
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(5)));
  EXPECT_EQ(child.wait(), 1);
  EXPECT_FALSE(running(child.pid()));
}

// What the probe program printed: the pids of its command and of two processes that left the command's
// process group.
std::vector<int> probe_pids(ChildProcess& probe) {
  std::string line;
  char c;
  while (read_from(probe.stdout_pipe, &c, 1) == 1 && c != '\n') line += c;
  std::istringstream fields(line);
  std::vector<int> pids;
  for (int pid; fields >> pid;) pids.push_back(pid);
  return pids;
}

TEST(JobKeeper, NothingOfAProgramsJobsOutlivesItByASecond) {
  struct Case {
    const char* name;
    const char* mode;
    int signal;  // sent to the program; 0: it calls exit() itself
  };
  const Case cases[] = {
      {"exit() with a job running", "exit", 0},
      {"SIGKILL", "stay", SIGKILL},
      {"SIGTERM", "stay", SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.argv = {TALVO_JOB_PROBE_PROGRAM, c.mode};
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.own_group = false;
    auto probe = spawn_process(options);
    ASSERT_TRUE(probe) << probe.error();
    std::vector<int> pids = probe_pids(*probe);
    ASSERT_EQ(pids.size(), 3u);
    for (int pid : pids) ASSERT_TRUE(running(pid)) << pid;
    // Its own children: the job's keeper, and the keeper started ahead for a next command.
    std::vector<int> children;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((children = children_of(probe->pid())).size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(children.size(), 2u);
    pids.insert(pids.end(), children.begin(), children.end());
    if (c.signal)
      ::kill(probe->pid(), c.signal);
    else
      probe->stdin_pipe.reset();  // its cue to call exit()
    probe->wait();
    for (int pid : pids) EXPECT_TRUE(gone_within(pid, std::chrono::seconds(1))) << pid;
    // Nothing left behind either way.
    for (int pid : pids) ::kill(pid, SIGKILL);
  }
}

TEST(JobKeeper, CommandsStillStartInJobsWhileTheProgramExits) {
  // A thread may start a command while the program runs its exit-time destructors: what starts a
  // job's keeper is still whole then.
  SpawnOptions options;
  options.argv = {TALVO_JOB_PROBE_PROGRAM, "at-exit"};
  options.pipe_stdout = true;
  options.own_group = false;
  auto probe = spawn_process(options);
  ASSERT_TRUE(probe) << probe.error();
  std::string output;
  char block[256];
  for (long got; (got = read_from(probe->stdout_pipe, block, sizeof block)) > 0;) output.append(block, got);
  EXPECT_EQ(probe->wait(), 0);
  EXPECT_EQ(output, "ok\nok\nok\n");
}

}  // namespace
}  // namespace talvo::platform
