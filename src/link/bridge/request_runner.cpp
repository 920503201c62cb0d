#include "link/bridge/request_runner.hpp"

#include <chrono>
#include <new>

#include "link/bridge/control_loop.hpp"
#include "link/bridge/messages.hpp"
#include "link/bridge/service_api.hpp"
#include "operations/executor.hpp"

namespace talvo {

void run_service_request(RequestJob job) {
  // The request is never run again (its id is remembered): an operation that throws is answered with an
  // error rather than left without a result.
  std::string_view failure = kRequestFailedText;
  try {
    auto outcome = execute_operation(job.app, clone_state(job.state), job.operation);
    try {
      if (outcome) {
        post_request_result(job.state, job.session_id, job.request_id, *outcome, "");
      } else {
        post_request_result(job.state, job.session_id, job.request_id, std::nullopt, outcome.error());
      }
    } catch (...) {
      // Nothing leaves a request thread; a post that fails is lost like one without an answer.
    }
    return;
  } catch (const std::bad_alloc&) {
    failure = kRequestOutOfMemoryText;
  } catch (...) {
  }
  try {
    post_request_result(job.state, job.session_id, job.request_id, std::nullopt, failure);
  } catch (...) {
  }
}

void send_capabilities_heartbeat(const State& state) {
  if (!state.signed_in->get()) return;
  const auto now = std::chrono::steady_clock::now();
  const bool mission_active = state.current_mission->with(
      [now](const std::optional<Mission>& mission) { return mission && now < mission->deadline; });
  state.capabilities_ok->set(post_capabilities_heartbeat(state, folder_label_of(state), mission_active));
}

void run_capabilities_heartbeat(State state, LoopPause pause) {
  if (!pause) pause = sleeping_pause(std::chrono::seconds(15));
  run_loop("capabilities heartbeat", pause, [&state] {
    send_capabilities_heartbeat(state);
    return true;
  });
}

}  // namespace talvo
