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

}  // namespace talvo
