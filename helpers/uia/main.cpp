// talvo-uia: the UI-automation helper. One request per process: the single argument is the
// request (compact JSON in standard base64), the reply is one JSON value on standard output.

#include <signal.h>

#include <chrono>

#include "helper.hpp"

#ifndef TALVO_UIA_CALL_TIMEOUT_MS
#define TALVO_UIA_CALL_TIMEOUT_MS 2000
#endif
#ifndef TALVO_UIA_DEADLINE_MS
#define TALVO_UIA_DEADLINE_MS 20000
#endif
#ifndef TALVO_UIA_HARD_STOP_S
#define TALVO_UIA_HARD_STOP_S 25
#endif

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  talvo::uia::arm_hard_stop(TALVO_UIA_HARD_STOP_S);
  const talvo::uia::Limits limits{
      TALVO_UIA_CALL_TIMEOUT_MS, std::chrono::steady_clock::now() + std::chrono::milliseconds(TALVO_UIA_DEADLINE_MS)};
  const auto reply = talvo::uia::run_helper(argc, argv, limits);
  const bool ok = reply.is_object() && reply.value("ok", false) == true;
  talvo::uia::exit_with(reply, ok ? 0 : 1);
}
