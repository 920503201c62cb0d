// A program that starts jobs as the real one does, for the tests of how its jobs end with it.
//
//   talvo-job-probe exit|stay|at-exit
//
// Registers `kill_all_jobs` with `atexit` first, as start-up does, runs a quick command to its end (so
// that a job keeper is then started ahead for the next one), then starts one job whose command
// puts a process in a session of its own and another in a process group of its own, prints the pids
// of the command and of both escapees (one line: "command setsid group"), and then either calls
// exit(0) once a byte (or the end) comes on its standard input ("exit") or waits until it is killed
// ("stay").
//
// "at-exit" stands for a thread that still starts commands while the program exits: a handler
// registered before any job exists (so it runs after everything made since is destroyed) runs three
// commands, each in a job of its own, one after the other, and prints one line for each ("ok", or the
// failure's text); the program runs a quick command and returns from main.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/jobs.hpp"

namespace {

using namespace talvo::platform;

std::string run_in_a_job() {
  auto job = create_kill_on_close_job();
  if (!job) return job.error();
  SpawnOptions options;
  options.argv = {"/bin/true"};
  auto child = spawn_process(options);
  if (!child) return child.error();
  if (auto assigned = assign_to_job(*job, *child); !assigned) return assigned.error();
  const int code = child->wait();
  return code == 0 ? "ok" : "exit code " + std::to_string(code);
}

void run_jobs_at_exit() {
  for (int i = 0; i < 3; ++i) std::printf("%s\n", run_in_a_job().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::atexit(&kill_all_jobs);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "at-exit") std::atexit(&run_jobs_at_exit);
  SpawnOptions quick;
  quick.argv = {"/bin/true"};
  auto done = spawn_process(quick);
  if (!done || done->wait() != 0) return 5;
  if (mode == "at-exit") return 0;
  auto job = create_kill_on_close_job();
  if (!job) return 2;
  SpawnOptions options;
  options.argv = {"/bin/bash", "-c",
                  "setsid sleep 300 & a=$!; set -m; sleep 300 & b=$!; echo \"$$ $a $b\"; exec sleep 300"};
  options.pipe_stdout = true;
  auto child = spawn_process(options);
  if (!child) return 3;
  if (!assign_to_job(*job, *child)) return 4;
  std::string line;
  char c;
  while (read_from(child->stdout_pipe, &c, 1) == 1 && c != '\n') line += c;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (mode == "exit") {
    char go;
    (void)::read(0, &go, 1);
    std::exit(0);
  }
  while (true) ::pause();
}
