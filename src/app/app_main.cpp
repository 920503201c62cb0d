#include "app/app_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/build_settings.hpp"
#include "config/context.hpp"
#include "app/services.hpp"
#include "core/state.hpp"
#include "app/window.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/http_client.hpp"
#include "platform/jobs.hpp"

namespace talvo {
namespace {

[[noreturn]] void fatal(std::string_view what) {
  std::fprintf(stderr, "Talvo Desktop: fatal error: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(101);
}

}  // namespace

void app_main() {
  // Nothing the program was handed by whatever started it reaches a child of its own.
  platform::mark_descriptors_close_on_exec();
  // Whatever way the program ends, the agent's processes end with it.
  std::atexit(&platform::kill_all_jobs);

  std::shared_ptr<CookieJar> cookie_jar = platform::new_cookie_jar();
  auto client = platform::new_http_client(cookie_jar);
  if (!client) fatal("HTTP client");
  State state = new_state(*client, cookie_jar, build_settings().service_origin);
  AppHandleSlot app_handle_slot = new_app_handle_slot();

  Services services = program_services();
  if (services.capabilities_heartbeat)
    services.spawn_detached([body = services.capabilities_heartbeat, copy = clone_state(state)] { body(copy); });
  if (services.availability_watcher)
    services.spawn_detached([body = services.availability_watcher, copy = clone_state(state), app_handle_slot] {
      body(copy, app_handle_slot);
    });

  // The update component, always; it takes its settings from the compiled configuration below.
  std::shared_ptr<UpdateContext> update = register_update_component(services, state);

  // The shell's hooks; no command handler exists: no page can call into the program.
  platform::ShellHandlers handlers;
  handlers.setup = [&](ShellPort& shell) { return setup_app(shell, app_handle_slot, state, services); };
  handlers.menu_event = [&](const std::string& item_id) {
    AppHandlePtr app = app_handle_slot->get().value_or(nullptr);
    handle_menu_event(app, state, services, item_id);
  };
  handlers.main_window_destroyed = [&] { handle_window_destroyed(state, services); };

  AppContext context = create_context_or_exit(compiled_page_assets());
  // The updater reads its settings and the running version from the compiled context; its threads
  // start with the event loop.
  update->config = context.configuration;
  update->current_version = context.package_details.version;
  auto ran = platform::run_shell(std::move(context), std::move(handlers));
  if (!ran) {
    std::fprintf(stderr, "Talvo Desktop: %s\n", ran.error().c_str());
    fatal("Talvo Desktop");
  }
  platform::kill_all_jobs();
}

int program_entry() {
  app_main();
  return 0;
}

}  // namespace talvo
