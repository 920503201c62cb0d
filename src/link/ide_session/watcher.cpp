#include "link/ide_session/watcher.hpp"

#include <algorithm>

#include "config/build_settings.hpp"
#include "core/autorisations.hpp"
#include "core/availability.hpp"
#include "core/whole_pc_duration.hpp"
#include "link/bridge/messages.hpp"
#include "link/bridge/service_api.hpp"
#include "operations/missions.hpp"
#include "platform/folders.hpp"
#include "platform/files.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace talvo {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string_view kAutoConnectScript =
    "(function(){try{"
    "var key='talvoAutoConnexion';"
    "if(window.sessionStorage.getItem(key))return;"
    "var buttons=document.querySelectorAll('button');"
    "for(var i=0;i<buttons.length;i++){var b=buttons[i];"
    "if(b.disabled)continue;"
    "if((b.textContent||'').indexOf('Se connecter avec mon navigateur')===-1)continue;"
    "window.sessionStorage.setItem(key,'1');b.click();return;}"
    "}catch(e){}})();";

std::optional<std::string> session_cookie_value(const std::vector<WebCookie>& cookies) {
  for (const WebCookie& cookie : cookies)
    if (cookie.name == kSessionCookieName) return cookie.value;
  return std::nullopt;
}

std::optional<std::string> qualifying_session_cookie(const std::vector<WebCookie>& cookies) {
  for (const WebCookie& cookie : cookies)
    if (cookie.name == kSessionCookieName && cookie.secure && cookie.http_only && !cookie.value.empty())
      return cookie.value;
  return std::nullopt;
}

bool is_privileged_email(std::string_view email, std::string_view privileged) {
  if (privileged.empty()) return false;
  return ascii_lower(email) == privileged;
}

bool should_auto_connect(AutoConnectGate& gate, const Url& url, std::string_view service_host,
                         std::chrono::steady_clock::time_point now) {
  if (gate.gave_up) return false;
  if (url.scheme != "https" || !url.host || *url.host != service_host || url.path != "/login") return false;
  if (!gate.first_seen) gate.first_seen = now;
  if (now - *gate.first_seen <= 60s) return true;
  gate.gave_up = true;
  return false;
}

ProbeOutcome probe_session_authenticated(const State& state, std::string_view cookie_value) {
  if (!session_cookie_value_allowed(cookie_value)) return ProbeOutcome::Unknown;
  std::optional<Json> answer = get_with_session_cookie(state, kSessionPath, cookie_value);
  if (!answer) return ProbeOutcome::Unknown;
  return read_session_info(*answer).authenticated ? ProbeOutcome::Authenticated : ProbeOutcome::NotAuthenticated;
}

namespace {

// A stored schedule is a few hundred bytes; a larger file is left aside as an unreadable one is.
constexpr std::uint64_t kMaxScheduleFileBytes = 64 * 1024;

std::optional<std::string> service_host(const State& state) {
  auto base = parse_url(state.base_url);
  if (!base || !base->host) return std::nullopt;
  return *base->host;
}

}  // namespace

void reset_ide_session(const State& state) {
  state.grant->set(std::nullopt);
  state.signed_in->set(false);
  state.control_enabled->set(false);
  state.capabilities_ok->set(false);
  stop_everything(state);
  stop_and_cancel_session(state, &post_cancel_notice);
  state.authorised_folder->set(std::nullopt);
  if (auto host = service_host(state); host && state.cookie_jar)
    state.cookie_jar->expire_cookie(*host, kSessionCookieName, true, true);
}

void restore_saved_grant(const AppHandlePtr&, const State& state) {
  std::string account = state.account_id->get();
  auto folder = autorisations_dir(build_settings().app_identifier);
  if (!folder) return;
  std::vector<Autorisation> records = read_autorisations(*folder, account);
  if (records.empty()) return;
  state.authorised_folder->set(records.front().racine);
  state.grant->set(grant_from_autorisation(records.front()));
}

IdeSessionWatcher::IdeSessionWatcher(AppHandlePtr app, State state, IdeSessionHooks hooks, TimePoint start)
    : app_(std::move(app)), state_(std::move(state)), hooks_(std::move(hooks)), last_probe_(start) {
  if (!hooks_.now) hooks_.now = [] { return std::chrono::steady_clock::now(); };
  ide_url_text_ = state_.base_url + "/ide";
  if (auto parsed = parse_url(ide_url_text_)) ide_url_ = *parsed;
}

bool IdeSessionWatcher::turn(TimePoint now) {
  if (!app_ || !app_->main_window_alive()) return false;
  std::optional<std::vector<WebCookie>> cookies = app_->main_web_view_cookies(ide_url_text_);
  if (!cookies) {
    if (!held_cookie_.empty()) sign_out();
    return true;
  }
  std::optional<std::string> found = qualifying_session_cookie(*cookies);
  if (found) {
    if (held_cookie_.empty()) {
      sign_in(*found, now);
    } else if (*found != held_cookie_) {
      sign_out();  // the new cookie signs in on a later turn
    } else if (now - last_probe_ >= 30s) {
      last_probe_ = now;
      if (probe_session_authenticated(state_, held_cookie_) == ProbeOutcome::NotAuthenticated) sign_out();
    }
    return true;
  }
  if (!held_cookie_.empty()) {
    sign_out();
    return true;
  }
  // Nobody signed in: the auto-connect script on the login page, for its first minute only.
  std::optional<std::string> uri = app_->main_web_view_uri();
  if (!uri) return true;
  auto url = parse_url(*uri);
  auto host = service_host(state_);
  if (!url || !host) return true;
  if (should_auto_connect(gate_, *url, *host, now)) app_->evaluate_in_main_web_view(std::string(kAutoConnectScript));
  return true;
}

void IdeSessionWatcher::sign_out() {
  reset_ide_session(state_);
  held_cookie_.clear();
}

void IdeSessionWatcher::sign_in(const std::string& value, TimePoint now) {
  // A value that cannot go into a header or the cookie store safely never signs in.
  if (!session_cookie_value_allowed(value)) return;
  std::optional<Json> session = get_with_session_cookie(state_, kSessionPath, value);
  if (!session) return;
  SessionInfo info = read_session_info(*session);
  if (!info.authenticated || !info.user_id) return;
  std::optional<Json> capabilities = get_with_session_cookie(state_, kCapabilitiesPath, value);
  if (!capabilities || !capabilities_accepted(*capabilities)) return;
  std::optional<std::vector<WebCookie>> again = app_->main_web_view_cookies(ide_url_text_);
  if (!again || session_cookie_value(*again) != value) return;
  auto host = service_host(state_);
  if (!host || !state_.cookie_jar) return;

  state_.cookie_jar->set_cookie(*host, kSessionCookieName, value, true, true);
  state_.account_id->set(*info.user_id);
  state_.account_email->set(info.email);
  const Json* email = json_member(*session, "email");
  bool privileged = email && email->is_string() && is_privileged_email(email->get<std::string>(), hooks_.privileged_email);
  state_.privileged_account->set(privileged);
  if (auto roaming = platform::roaming_data_dir(build_settings().app_identifier)) {
    fs::path file = *roaming / "preferences" / (base64url_encode(*info.user_id) + ".json");
    if (auto text = platform::read_whole_file(file, kMaxScheduleFileBytes))
      if (auto schedule = read_availability_text(*text); schedule && !validate_availability(*schedule))
        state_.availability->set(*schedule);
  }
  restore_saved_grant(app_, state_);
  restore_whole_pc_duration(app_, state_);
  held_cookie_ = value;
  // The two checks may have taken up to their time-outs: the next probe counts from the sign-in itself.
  last_probe_ = std::max(now, hooks_.now());
  state_.signed_in->set(true);
  state_.control_enabled->set(true);
  if (hooks_.send_heartbeat) hooks_.send_heartbeat(state_);
}

void run_ide_session(AppHandlePtr app, State state, IdeSessionHooks hooks) {
  LoopPause pause = hooks.pause ? std::move(hooks.pause) : sleeping_pause(2s);
  IdeSessionWatcher watcher(std::move(app), std::move(state), std::move(hooks), std::chrono::steady_clock::now());
  run_loop("sign-in watcher", pause, [&watcher] { return watcher.turn(std::chrono::steady_clock::now()); });
}

}  // namespace talvo
