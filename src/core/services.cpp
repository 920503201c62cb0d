#include "core/services.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "link/bridge/request_runner.hpp"
#include "platform/jobs.hpp"

namespace talvo {

void mark_duration_in_menu(AppHandle& app, std::uint32_t minutes) {
  app.update_menu([minutes](MenuBar& bar) { mark_duration_items(bar.items, minutes); });
}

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
  services.capabilities_heartbeat = &run_capabilities_heartbeat;
  // The duration choice: the slot and the check marks. The per-account duration file is kept by
  // the whole-PC grant module once it is wired in.
  services.set_whole_pc_duration = [](AppHandlePtr app, State state, std::uint32_t minutes) {
    state.whole_pc_minutes->set(minutes);
    if (app) mark_duration_in_menu(*app, minutes);
  };
  return services;
}

}  // namespace talvo
