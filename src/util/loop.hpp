#pragma once

// The program's long-lived loops (the control loop, the sign-in watcher, the schedule watcher, the
// capabilities heartbeat) each run turns on a thread of their own. One turn that fails never ends its
// loop: what it throws is reported on standard error and the next turn runs as usual.

#include <chrono>
#include <functional>
#include <string_view>

namespace talvo {

// What a loop does before each turn: waits, then says whether the loop goes on. The program's loops
// always go on; tests pace them with their own.
using LoopPause = std::function<bool()>;

// A pause that sleeps `interval` and always goes on.
LoopPause sleeping_pause(std::chrono::milliseconds interval);

// Runs `turn` once and returns what it returns. What it throws is written to standard error as one
// line naming `loop`, and the turn then counts as one after which the loop goes on.
bool run_loop_turn(std::string_view loop, const std::function<bool()>& turn) noexcept;

// The body of a loop thread: pause, then turn, for as long as the pause and the turns say to go on. A
// pause that throws is reported as a failed turn is, and counts as one that goes on.
void run_loop(std::string_view loop, const LoopPause& pause, const std::function<bool()>& turn);

}  // namespace talvo
