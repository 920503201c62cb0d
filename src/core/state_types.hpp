#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/jobs.hpp"

namespace talvo {

// The standing approval of terminal commands given with "Pour cette mission": valid only for the
// mission and the service session it was given for.
struct TerminalApproval {
  std::string mission_id;
  std::string session_id;
  bool operator==(const TerminalApproval&) const = default;
};

// The running Node worker of the mission. Filled in by the Node-worker client.
struct NodeWorker {};

// The retained output of a terminal command; defined with the terminal.
struct OutputBuffer;

// One background terminal command. Dropping it terminates its job, waits for its process and lets go
// of its pipes, job and buffer.
struct RunningCommand {
  platform::ChildProcess child;
  std::string owner;    // the id of the mission it was started for
  std::string command;  // its first 300 characters
  std::string cwd;      // the folder as the agent gave it
  std::chrono::steady_clock::time_point started_at{};
  platform::JobHandle job;
  std::shared_ptr<OutputBuffer> output;
  std::uint64_t cursor = 0;  // output handed out up to this absolute offset

  RunningCommand() = default;
  RunningCommand(RunningCommand&&) noexcept = default;
  RunningCommand& operator=(RunningCommand&& other) noexcept;
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;
  ~RunningCommand();

 private:
  void release() noexcept;
};

}  // namespace talvo
