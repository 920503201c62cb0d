#pragma once

// link/ide_session/: following the user's sign-in in the main web view, and the navigation guard.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/state.hpp"
#include "util/loop.hpp"
#include "util/url.hpp"

namespace talvo {

// The page script that clicks "Se connecter avec mon navigateur" once per browsing session.
extern const std::string_view kAutoConnectScript;

enum class ProbeOutcome { Authenticated, NotAuthenticated, Unknown };

// When the login page was first seen in this run, and whether the minute has run out for good.
struct AutoConnectGate {
  std::optional<std::chrono::steady_clock::time_point> first_seen;
  bool gave_up = false;
};

// The value of the first cookie named "corvane_auth", whatever its flags; none without one.
std::optional<std::string> session_cookie_value(const std::vector<WebCookie>& cookies);
// The first "corvane_auth" cookie that is Secure, HttpOnly and not empty: the one a sign-in uses.
std::optional<std::string> qualifying_session_cookie(const std::vector<WebCookie>& cookies);

// True when the e-mail, ASCII capitals lowered, equals `privileged` byte for byte; an empty setting
// makes nobody privileged.
bool is_privileged_email(std::string_view email, std::string_view privileged);

// True while the service's login page is shown within a minute of its first sight in this run.
bool should_auto_connect(AutoConnectGate& gate, const Url& url, std::string_view service_host,
                         std::chrono::steady_clock::time_point now);

// GET of the session endpoint with `cookie_value`: what it says of the session.
ProbeOutcome probe_session_authenticated(const State& state, std::string_view cookie_value);

// Sign-out: the permission and the gates, everything running, the service session, the folder in
// force, and the session cookie of the client's store.
void reset_ide_session(const State& state);

// The account's first stored permission, put in force.
void restore_saved_grant(const AppHandlePtr& app, const State& state);

struct IdeSessionHooks {
  // Sends one capabilities heartbeat. Empty: none is sent.
  std::function<void(const State&)> send_heartbeat;
  // The privileged-account e-mail (lower case); empty means nobody.
  std::string privileged_email;
  // The monotonic clock read when a sign-in is committed. Empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // What the thread body does before each turn. Empty: it sleeps 2 seconds.
  LoopPause pause;
};

// Follows the user's sign-in in the main web view: one `turn` every 2 seconds.
class IdeSessionWatcher {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  IdeSessionWatcher(AppHandlePtr app, State state, IdeSessionHooks hooks, TimePoint start);

  // One turn; false once the main web view is gone (the thread ends).
  bool turn(TimePoint now);

  bool signed_in() const { return !held_cookie_.empty(); }

 private:
  void sign_in(const std::string& value, TimePoint now);
  void sign_out();

  AppHandlePtr app_;
  State state_;
  IdeSessionHooks hooks_;
  std::optional<Url> ide_url_;
  std::string ide_url_text_;
  std::string held_cookie_;  // a secret: never logged, shown or stored in a file
  TimePoint last_probe_;
  AutoConnectGate gate_;
};

// The watcher's thread body: a turn every 2 seconds until the main web view is gone. A turn that fails
// is reported on standard error and the next one runs.
void run_ide_session(AppHandlePtr app, State state, IdeSessionHooks hooks);

}  // namespace talvo
