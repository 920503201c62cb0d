#include "app/window.hpp"

#include "link/ide_session/navigation_guard.hpp"

namespace talvo {

std::expected<void, std::string> setup_app(ShellPort& shell, const AppHandleSlot& slot, const State& state,
                                           const Services& services) {
  MenuBar bar = build_menu_bar();
  AppHandlePtr app = shell.handle();
  slot->set(app);
  if (auto set = shell.set_menu(bar); !set) return set;

  const AppConfig& config = shell.config();
  if (config.window_entries.empty()) return std::unexpected(std::string("the configuration has no window entry"));
  auto base = parse_url(state.base_url);
  if (!base || !base->host) return std::unexpected(std::string("invalid service base URL"));
  std::string service_host = *base->host;
  std::shared_ptr<UrlOpener> opener = services.url_opener;
  auto navigation = [service_host, opener](const Url& target) {
    struct NoOpener final : UrlOpener {
      bool open(const std::string&) override { return false; }
    } none;
    return guard_navigation(target, service_host, opener ? *opener : static_cast<UrlOpener&>(none));
  };
  if (auto made = shell.create_main_window(config.window_entries.front(), std::string(kUserAgent), navigation); !made)
    return made;

  if (services.ide_session_watcher)
    services.spawn_detached([body = services.ide_session_watcher, app, copy = clone_state(state)] { body(app, copy); });
  if (services.control_loop)
    services.spawn_detached([body = services.control_loop, app, copy = clone_state(state)] { body(app, copy); });
  if (services.delayed_update_check)
    services.spawn_detached([body = services.delayed_update_check, app] { body(app); });
  return {};
}

void dispatch_menu_event(std::string_view item_id, MenuActions& actions) {
  if (item_id == kWithdrawItemId)
    actions.withdraw();
  else if (item_id == kGrantWholePcItemId)
    actions.grant_whole_pc();
  else if (item_id == kUpdateItemId)
    actions.update();
  else if (auto minutes = parse_duration_item_id(item_id))
    actions.choose_duration(*minutes);
}

namespace {

class ServiceMenuActions final : public MenuActions {
 public:
  ServiceMenuActions(AppHandlePtr app, State state, const Services& services)
      : app_(std::move(app)), state_(std::move(state)), services_(services) {}

  void withdraw() override {
    if (!services_.withdraw_permissions_and_stop) return;
    services_.spawn_detached([app = app_, state = state_, services = services_] {
      run_withdraw_action(app, state, services);
    });
  }
  void grant_whole_pc() override {
    if (!services_.grant_whole_pc) return;
    services_.spawn_detached([app = app_, state = state_, services = services_] {
      run_grant_whole_pc_action(app, state, services);
    });
  }
  void update() override {
    if (!services_.interactive_update) return;
    services_.spawn_detached([app = app_, body = services_.interactive_update] { body(app); });
  }
  void choose_duration(std::uint32_t minutes) override {
    if (services_.set_whole_pc_duration) services_.set_whole_pc_duration(app_, state_, minutes);
  }

 private:
  AppHandlePtr app_;
  State state_;
  const Services& services_;
};

}  // namespace

void handle_menu_event(const AppHandlePtr& app, const State& state, const Services& services,
                       std::string_view item_id) {
  ServiceMenuActions actions(app, clone_state(state), services);
  dispatch_menu_event(item_id, actions);
}

void handle_window_destroyed(const State& state, const Services& services) {
  State copy = clone_state(state);
  copy.grant->set(std::nullopt);
  if (services.stop_everything) services.stop_everything(copy);
  if (services.spawn_detached) services.spawn_detached([copy, services] { run_shutdown_cancel(copy, services); });
}

void run_withdraw_action(const AppHandlePtr& app, const State& state, const Services& services) {
  std::expected<void, std::string> withdrawn;
  if (services.withdraw_permissions_and_stop) withdrawn = services.withdraw_permissions_and_stop(app, clone_state(state));
  if (!services.show_message) return;
  if (withdrawn)
    services.show_message(MessageLevel::Information, std::string(kAppTitle), std::string(kWithdrawnNotice));
  else
    services.show_message(MessageLevel::Warning, std::string(kAppTitle), withdrawal_failed_text(withdrawn.error()));
}

void run_grant_whole_pc_action(const AppHandlePtr& app, const State& state, const Services& services) {
  if (!services.grant_whole_pc) return;
  auto outcome = services.grant_whole_pc(app, clone_state(state));
  if (!services.show_message) return;
  if (outcome)
    services.show_message(MessageLevel::Information, std::string(kAppTitle), *outcome);
  else
    services.show_message(MessageLevel::Warning, std::string(kAppTitle), outcome.error());
}

std::string withdrawal_failed_text(std::string_view system_text) {
  return "Mission arrêtée, mais les permissions enregistrées n'ont pas pu être effacées : " + std::string(system_text) +
         "\n\nElles seraient remises en vigueur à la prochaine connexion. Réessayez « Arrêter et retirer les "
         "permissions ».";
}

void run_shutdown_cancel(const State& state, const Services& services) {
  if (services.stop_and_cancel_session) services.stop_and_cancel_session(clone_state(state));
}

}  // namespace talvo
