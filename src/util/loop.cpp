#include "util/loop.hpp"

#include <cstdio>
#include <exception>
#include <thread>

namespace talvo {

LoopPause sleeping_pause(std::chrono::milliseconds interval) {
  return [interval] {
    std::this_thread::sleep_for(interval);
    return true;
  };
}

namespace {

void report_failed_turn(std::string_view loop, const char* reason) noexcept {
  std::fprintf(stderr, "Talvo Desktop: %.*s: a turn failed (%s); the loop goes on\n", static_cast<int>(loop.size()),
               loop.data(), reason);
  std::fflush(stderr);
}

}  // namespace

bool run_loop_turn(std::string_view loop, const std::function<bool()>& turn) noexcept {
  try {
    return turn();
  } catch (const std::exception& error) {
    report_failed_turn(loop, error.what());
  } catch (...) {
    report_failed_turn(loop, "unknown exception");
  }
  return true;
}

void run_loop(std::string_view loop, const LoopPause& pause, const std::function<bool()>& turn) {
  // The pause is guarded as a turn is: one that throws is reported, and the loop goes on.
  while (run_loop_turn(loop, pause) && run_loop_turn(loop, turn)) {
  }
}

}  // namespace talvo
