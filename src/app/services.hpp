#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/app_handle.hpp"
#include "core/state.hpp"
#include "platform/message_box.hpp"
#include "platform/url_opener.hpp"
#include "update/flow.hpp"

namespace talvo {

// The entry points that start-up, the setup hook, the menu and the window handler hand work to. An
// empty entry is a module not wired in yet: its thread is not started and its menu action does
// nothing.
struct Services {
  // Thread bodies started before the shell exists.
  std::function<void(State)> capabilities_heartbeat;
  std::function<void(State, AppHandleSlot)> availability_watcher;
  // Thread bodies started by the setup hook.
  std::function<void(AppHandlePtr, State)> ide_session_watcher;
  std::function<void(AppHandlePtr, State)> control_loop;
  std::function<void(AppHandlePtr)> delayed_update_check;
  // Menu actions.
  std::function<void(AppHandlePtr)> interactive_update;
  // Nothing, or the system's text when the emptied permission list could not be written.
  std::function<std::expected<void, std::string>(AppHandlePtr, State)> withdraw_permissions_and_stop;
  // The success text, or the refusal text.
  std::function<std::expected<std::string, std::string>(AppHandlePtr, State)> grant_whole_pc;
  std::function<void(AppHandlePtr, State, std::uint32_t)> set_whole_pc_duration;
  // The stop paths.
  std::function<void(State)> stop_everything;
  std::function<void(State)> stop_and_cancel_session;
  // Platform pieces.
  std::function<void(MessageLevel, const std::string&, const std::string&)> show_message;
  std::shared_ptr<UrlOpener> url_opener;
  // Starts `body` on a plain detached thread; a thread that cannot start is fatal.
  std::function<void(std::function<void()>)> spawn_detached;
};

// The program's own wiring.
Services program_services();

// Registers the update component: its platform side (its own https connection, the installer host, the
// program's end through the event loop) and the two update entries of `services`, which use the
// returned context. Start-up completes it with the compiled configuration and the running version
// before the event loop starts.
std::shared_ptr<UpdateContext> register_update_component(Services& services, const State& state);

}  // namespace talvo
