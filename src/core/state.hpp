#pragma once

// core/: the shared application state and its slot types, the per-account stores (permission records,
// availability schedules, whole-PC duration) and the menu model. It includes neither operations/ nor
// link/.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/autorisations.hpp"
#include "core/availability.hpp"
#include "core/locked.hpp"
#include "core/state_types.hpp"
#include "core/mission.hpp"
#include "platform/http_client.hpp"
#include "platform/jobs.hpp"

namespace talvo {

using platform::JobHandle;

template <class T>
using Slot = std::shared_ptr<Locked<T>>;

// The program's shared state. Copies share every slot; four members are fixed at start-up.
// Lock order where several slots are held: node_worker, current_mission, session_id,
// terminal_approval; current_mission before jobs; account_id before privileged_account. No slot is
// held across an HTTP request or a dialog.
struct State {
  Slot<std::optional<TerminalApproval>> terminal_approval;
  Slot<std::optional<Mission>> current_mission;
  Slot<std::optional<std::filesystem::path>> authorised_folder;
  Slot<std::optional<NodeWorker>> node_worker;
  Slot<std::vector<JobHandle>> jobs;
  std::shared_ptr<HttpClient> http_client;  // fixed
  std::shared_ptr<CookieJar> cookie_jar;    // fixed; its contents change
  Slot<Availability> availability;
  Slot<std::optional<Grant>> grant;
  Slot<std::uint64_t> active_ms;
  Slot<std::optional<std::string>> session_id;
  std::string base_url;  // fixed: "https://" and the service host
  Slot<bool> signed_in;
  Slot<bool> capabilities_ok;
  std::string connection_id;  // fixed: a UUID v4, new at every start
  Slot<bool> control_enabled;
  Slot<std::string> account_id;
  Slot<std::string> account_email;
  Slot<bool> privileged_account;
  Slot<std::map<std::string, RunningCommand>> background_commands;
  Slot<std::uint32_t> pc_command_count;
  Slot<std::uint32_t> whole_pc_minutes;
};

// Every slot at its start value, a fresh connection id, on the given client and store.
State new_state(std::shared_ptr<HttpClient> client, std::shared_ptr<CookieJar> jar, std::string base_url);

// A copy for another thread: shares the client, the store and every slot.
State clone_state(const State& state);

}  // namespace talvo
