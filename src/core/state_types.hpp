#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/locked.hpp"
#include "platform/jobs.hpp"
#include "platform/pipes.hpp"

namespace talvo {

// The standing approval of terminal commands given with "Pour cette mission": valid only for the
// mission and the service session it was given for.
struct TerminalApproval {
  std::string mission_id;
  std::string session_id;
  bool operator==(const TerminalApproval&) const = default;
};

// The end of a Node worker's standard error, shared with the thread that reads it.
using WorkerStderrTail = std::shared_ptr<Locked<std::string>>;

// The Node worker process that serves one mission, kept in the `node_worker` slot between requests.
// Dropping it kills the process and waits for it, closes its pipes and lets go of its job and tail;
// the job's other owner in `jobs` keeps whatever the worker started until the mission stops.
struct NodeWorker {
  std::string mission_id;                // the mission it serves
  platform::ChildProcess child;
  platform::Fd stdin;                    // write end of its standard input
  platform::BufferedReader stdout;       // its standard output, read line by line
  platform::JobHandle job;               // its kill-on-close job
  WorkerStderrTail stderr_tail;          // the end of its standard error

  NodeWorker() = default;
  NodeWorker(NodeWorker&&) noexcept = default;
  NodeWorker& operator=(NodeWorker&& other) noexcept;
  NodeWorker(const NodeWorker&) = delete;
  NodeWorker& operator=(const NodeWorker&) = delete;
  ~NodeWorker();

 private:
  void release() noexcept;
};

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
