#include "app/services.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "config/build_settings.hpp"
#include "config/extra_trust.hpp"
#include "app/whole_pc.hpp"
#include "link/bridge/control_loop.hpp"
#include "link/bridge/request_runner.hpp"
#include "link/bridge/service_api.hpp"
#include "link/ide_session/watcher.hpp"
#include "operations/missions.hpp"
#include "platform/dialogs.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/installer_host.hpp"
#include "platform/jobs.hpp"
#include "platform/threads.hpp"
#include "platform/update_transport.hpp"
#include "util/text.hpp"

namespace talvo {

namespace {

void spawn_detached_thread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      // Nothing may leave a thread body; a thread that ends on an error says so.
      try {
        body();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "Talvo Desktop: a thread ended on an error: %s\n", error.what());
      } catch (...) {
        std::fprintf(stderr, "Talvo Desktop: a thread ended on an error: unknown exception\n");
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
    watch_availability(std::move(state), slot, &post_cancel_notice);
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
    return withdraw_permissions_and_stop(app, state, &post_cancel_notice);
  };
  services.grant_whole_pc = [](AppHandlePtr app, State state) { return grant_whole_pc(app, state); };
  services.set_whole_pc_duration = [](AppHandlePtr app, State state, std::uint32_t minutes) {
    set_whole_pc_duration(app, state, minutes);
  };
  services.stop_everything = [](State state) { stop_everything(state); };
  services.stop_and_cancel_session = [](State state) { stop_and_cancel_session(state, &post_cancel_notice); };
  return services;
}

std::shared_ptr<UpdateContext> register_update_component(Services& services, const State& state) {
  auto context = std::make_shared<UpdateContext>();
  context->service_base_url = state.base_url;
  // Once the installer runs, the program leaves through its normal end: the event loop quits.
  context->updater = UpdaterEnvironment{platform::new_update_transport(extra_trust()), platform::system_installer_host(),
                                        [] { platform::quit_event_loop(); }, std::string(compiled_package_kind())};
  context->state = clone_state(state);
  context->mission_in_progress = &mission_in_progress;
  context->stop_everything = [](const State& copy) { stop_everything(copy); };
  context->dialogs = platform::gtk_dialogs();
  context->show_message = services.show_message;
  services.delayed_update_check = [context](AppHandlePtr app) {
    platform::name_current_thread("talvo-upd-check");
    run_delayed_update_check(app, *context);
  };
  services.interactive_update = [context](AppHandlePtr app) {
    platform::name_current_thread("talvo-update");
    run_interactive_update(app, *context);
  };
  return context;
}

}  // namespace talvo
