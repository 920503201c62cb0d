#include "core/state.hpp"

#include "util/uuid.hpp"

namespace talvo {
namespace {

template <class T>
Slot<T> slot(T value = T{}) {
  return std::make_shared<Locked<T>>(std::move(value));
}

}  // namespace

State new_state(std::shared_ptr<HttpClient> client, std::shared_ptr<CookieJar> jar, std::string base_url) {
  State state;
  state.terminal_approval = slot<std::optional<TerminalApproval>>();
  state.current_mission = slot<std::optional<Mission>>();
  state.authorised_folder = slot<std::optional<std::filesystem::path>>();
  state.node_worker = slot<std::optional<NodeWorker>>();
  state.jobs = slot<std::vector<JobHandle>>();
  state.http_client = std::move(client);
  state.cookie_jar = std::move(jar);
  state.availability = slot<Availability>(default_availability());
  state.grant = slot<std::optional<Grant>>();
  state.active_ms = slot<std::uint64_t>(0);
  state.session_id = slot<std::optional<std::string>>();
  state.base_url = std::move(base_url);
  state.signed_in = slot<bool>(false);
  state.capabilities_ok = slot<bool>(false);
  state.connection_id = new_uuid_v4();
  state.control_enabled = slot<bool>(false);
  state.account_id = slot<std::string>();
  state.account_email = slot<std::string>();
  state.privileged_account = slot<bool>(false);
  state.background_commands = slot<std::map<std::string, RunningCommand>>();
  state.pc_command_count = slot<std::uint32_t>(0);
  state.whole_pc_minutes = slot<std::uint32_t>(60);
  return state;
}

State clone_state(const State& state) { return state; }

}  // namespace talvo
