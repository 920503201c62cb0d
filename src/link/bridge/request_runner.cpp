#include "link/bridge/request_runner.hpp"

#include <chrono>
#include <thread>

#include "link/bridge/messages.hpp"
#include "operations/executor.hpp"
#include "util/utf8.hpp"

namespace talvo {

namespace {

// A JSON post to the service with its 5-second time-out; the answer, or nothing on any failure.
std::optional<HttpResponse> post_to_service(const State& state, std::string_view path, const Json& body) {
  if (!state.http_client) return std::nullopt;
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint_url(state.base_url, path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = to_json_text(body);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kServiceRequestTimeout);
  auto response = state.http_client->send(request);
  if (!response) return std::nullopt;
  return std::move(*response);
}

// The folder's last component as text; empty when it has none.
std::string heartbeat_folder_label(const std::filesystem::path& folder) {
  std::string text = folder.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string name = std::filesystem::path(text).filename().string();
  if (name == "." || name == ".." || name == "/") return {};
  return utf8_lossy(name);
}

}  // namespace

void run_service_request(RequestJob job) {
  try {
    auto outcome = execute_operation(job.app, clone_state(job.state), job.operation);
    const Json body = outcome ? request_result_value(job.session_id, job.request_id, *outcome, "")
                              : request_result_value(job.session_id, job.request_id, std::nullopt, outcome.error());
    post_to_service(job.state, kResultPath, body);
  } catch (...) {
    // Nothing leaves a request thread; the result is lost like a failed post.
  }
}

void send_capabilities_heartbeat(const State& state) {
  if (!state.signed_in->get()) return;
  const auto now = std::chrono::steady_clock::now();
  const bool mission_active = state.current_mission->with(
      [now](const std::optional<Mission>& mission) { return mission && now < mission->deadline; });
  const std::string label = state.authorised_folder->with(
      [](const std::optional<std::filesystem::path>& folder) { return folder ? heartbeat_folder_label(*folder) : std::string(); });
  const auto response =
      post_to_service(state, kCapabilitiesPath, capabilities_heartbeat_value(state.connection_id, label, mission_active));
  state.capabilities_ok->set(response && response->status >= 200 && response->status <= 299);
}

void run_capabilities_heartbeat(State state) {
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(15));
    try {
      send_capabilities_heartbeat(state);
    } catch (...) {
      // The next turn tries again.
    }
  }
}

}  // namespace talvo
