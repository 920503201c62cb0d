#include "core/state_types.hpp"

namespace talvo {

RunningCommand& RunningCommand::operator=(RunningCommand&& other) noexcept {
  if (this != &other) {
    release();
    child = std::move(other.child);
    owner = std::move(other.owner);
    command = std::move(other.command);
    cwd = std::move(other.cwd);
    started_at = other.started_at;
    job = std::move(other.job);
    output = std::move(other.output);
    cursor = other.cursor;
  }
  return *this;
}

RunningCommand::~RunningCommand() { release(); }

void RunningCommand::release() noexcept {
  if (job) job->terminate();
  if (child.pid() > 0) child.wait();
  child = platform::ChildProcess{};
  job.reset();
  output.reset();
}

NodeWorker& NodeWorker::operator=(NodeWorker&& other) noexcept {
  if (this != &other) {
    release();
    mission_id = std::move(other.mission_id);
    child = std::move(other.child);
    stdin = std::move(other.stdin);
    stdout = std::move(other.stdout);
    job = std::move(other.job);
    stderr_tail = std::move(other.stderr_tail);
  }
  return *this;
}

NodeWorker::~NodeWorker() { release(); }

void NodeWorker::release() noexcept {
  if (child.pid() > 0) platform::kill_and_reap(child);
  child = platform::ChildProcess{};
  stdin.reset();
  stdout = platform::BufferedReader{};
  job.reset();
  stderr_tail.reset();
}

}  // namespace talvo
