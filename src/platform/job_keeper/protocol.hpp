#pragma once

// What the program and a job keeper say to each other over the keeper's control socket (a
// SOCK_SEQPACKET pair: one message per send). Each message is one letter, followed by a decimal
// number for the keeper's reports.
//
// The program's first message hands the keeper its command: the letter kCommand with four
// descriptors attached (the command's standard input, output and error, and a memory file). The
// memory file holds NUL-ended strings: the command's folder (empty for the keeper's own), the file to
// run, the number of arguments in decimal, the arguments (argv[0] first), then the environment's
// "NAME=value" entries to the end.

#include <signal.h>

namespace talvo::platform::keeper_protocol {

// The descriptor of the control socket in the keeper.
inline constexpr int kControlFd = 3;

// The signal the keeper receives when the program's thread that started it ends; the keeper catches
// it and ends its tree before it goes.
inline constexpr int kParentDeathSignal = SIGTERM;

// Program → keeper.
inline constexpr char kCommand = 'C';      // the command to start (first message only)
inline constexpr char kTerminate = 'T';    // end every process of the job
inline constexpr char kKillCommand = 'K';  // SIGKILL to the command alone

// Keeper → program.
inline constexpr char kStarted = 'S';  // the command runs: its pid
inline constexpr char kFailed = 'E';   // the command could not start: the errno value
inline constexpr char kExited = 'X';   // the command ended: its exit code (1 when a signal ended it)

// The option that gives the command on the keeper's command line instead (see keeper_main.cpp).
inline constexpr char kRunOption[] = "--run";

// The largest memory file a keeper reads.
inline constexpr long kMaxCommandFile = 16L * 1024 * 1024;

}  // namespace talvo::platform::keeper_protocol
