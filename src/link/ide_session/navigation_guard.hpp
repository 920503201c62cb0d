#pragma once

#include <string_view>

#include "platform/url_opener.hpp"
#include "util/url.hpp"

namespace talvo {

// The main web view's navigation handler: true lets it navigate. It stays on https pages, and the
// service's desktop sign-in page goes to the default browser instead.
bool guard_navigation(const Url& target, std::string_view service_host, UrlOpener& opener);

}  // namespace talvo
