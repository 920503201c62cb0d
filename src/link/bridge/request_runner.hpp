#pragma once

#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/state.hpp"
#include "operations/operation.hpp"
#include "util/loop.hpp"

namespace talvo {

// One agent request, owned by the thread that runs it.
struct RequestJob {
  AppHandlePtr app;
  State state;
  Operation operation;
  std::string session_id;
  std::string request_id;
};

// The error of a request whose operation failed without a text of its own.
inline constexpr std::string_view kRequestFailedText = "Erreur interne : l’opération n’a pas abouti";
inline constexpr std::string_view kRequestOutOfMemoryText = "Mémoire insuffisante : l’opération n’a pas abouti";

// Body of one request thread: runs the operation and posts its result to the service once; an
// operation that throws is answered with one of the errors above.
void run_service_request(RequestJob job);

// Sends one capabilities heartbeat when signed in and records whether it was answered.
void send_capabilities_heartbeat(const State& state);

// Body of the heartbeat thread: every 15 seconds, one heartbeat, forever (`pause`, when given, paces
// it instead). A heartbeat that fails is reported on standard error and the next one goes out.
void run_capabilities_heartbeat(State state, LoopPause pause = {});

}  // namespace talvo
