#include "app/services.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "config/build_settings.hpp"
#include "app/whole_pc.hpp"
#include "link/bridge/control_loop.hpp"
#include "link/bridge/request_runner.hpp"
#include "link/ide_session/watcher.hpp"
#include "operations/missions.hpp"
#include "platform/jobs.hpp"
#include "platform/threads.hpp"
#include "util/text.hpp"

namespace talvo {

namespace {

void spawn_detached_thread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // Nothing may leave a thread body.
      }
    }).detach();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Talvo Desktop: failed to spawn thread: %s\n", error.what());
    platform::kill_all_jobs();
    std::exit(101);
  }
}

}  // namespace

Services program_services() {
  Services services;
  services.show_message = &platform::show_message;
  services.url_opener = platform::system_url_opener();
  services.spawn_detached = &spawn_detached_thread;

  services.availability_watcher = [](State state, AppHandleSlot slot) {
    platform::name_current_thread("talvo-schedule");
    watch_availability(std::move(state), slot);
  };
  services.capabilities_heartbeat = [](State state) {
    platform::name_current_thread("talvo-heartbeat");
    run_capabilities_heartbeat(std::move(state));
  };

  services.ide_session_watcher = [](AppHandlePtr app, State state) {
    platform::name_current_thread("talvo-watcher");
    IdeSessionHooks hooks;
    hooks.privileged_email = ascii_lower(build_settings().privileged_email);
    hooks.send_heartbeat = [](const State& signed_in) { send_capabilities_heartbeat(signed_in); };
    run_ide_session(std::move(app), std::move(state), std::move(hooks));
  };
  services.control_loop = [](AppHandlePtr app, State state) {
    platform::name_current_thread("talvo-control");
    ControlLoopHooks hooks;
    // Each new agent request runs on a thread of its own.
    hooks.start_request = [](RequestJob job) {
      spawn_detached_thread([job = std::move(job)]() mutable { run_service_request(std::move(job)); });
    };
    run_control_loop(std::move(app), std::move(state), std::move(hooks));
  };

  services.withdraw_permissions_and_stop = [](AppHandlePtr app, State state) {
    return withdraw_permissions_and_stop(app, state);
  };
  services.grant_whole_pc = [](AppHandlePtr app, State state) { return grant_whole_pc(app, state); };
  services.set_whole_pc_duration = [](AppHandlePtr app, State state, std::uint32_t minutes) {
    set_whole_pc_duration(app, state, minutes);
  };
  services.stop_everything = [](State state) { stop_everything(state); };
  services.stop_and_cancel_session = [](State state) { stop_and_cancel_session(state); };
  return services;
}

}  // namespace talvo
