#include "link/ide_session/navigation_guard.hpp"

namespace talvo {

bool guard_navigation(const Url& target, std::string_view service_host, UrlOpener& opener) {
  if (target.scheme != "https") return false;
  if (target.host && *target.host == service_host && target.path == "/desktop/connecter") {
    // A failure to start the browser changes nothing: the view stays where it is either way.
    opener.open(target.serialize());
    return false;
  }
  return true;
}

}  // namespace talvo
