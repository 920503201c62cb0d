#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // None: the client's overall time-out applies.
  std::optional<std::chrono::milliseconds> timeout;
  // False: the request neither sends cookies from the shared store nor stores the answer's cookies
  // (a request that carries its own Cookie header).
  bool use_cookie_store = true;
  // An answer whose body would be longer fails (as a request without an answer does); none: no bound.
  std::optional<std::size_t> max_response_bytes;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as the server sent them
  std::string body;

  // The first header of that name, ASCII case ignored.
  std::optional<std::string> header(std::string_view name) const;
};

// The cookie store that the client sends from and fills from the answers it receives.
class CookieJar {
 public:
  virtual ~CookieJar() = default;
  // host_only: sent to that exact host only; otherwise to the host and its sub-domains.
  // secure: sent over https only. Path "/", no expiry.
  virtual void set_cookie(std::string_view host, std::string_view name, std::string_view value, bool host_only,
                          bool secure) = 0;
  // Removes the cookie of that host and name.
  virtual void expire_cookie(std::string_view host, std::string_view name, bool host_only, bool secure) = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A response for any status; an error text when no response came.
  virtual std::expected<HttpResponse, std::string> send(const HttpRequest& request) = 0;
};

// The time-out of a request that sets none of its own.
inline constexpr std::chrono::seconds kHttpOverallTimeout{120};
// The time-out of every request to the service.
inline constexpr std::chrono::seconds kServiceRequestTimeout{5};

namespace platform {

// An empty cookie store usable by `new_http_client`.
std::shared_ptr<CookieJar> new_cookie_jar();

// The program's HTTPS client on that store: no redirects followed, no default headers (no user agent,
// no Accept-Encoding: answers come as sent), http and https only.
// Fails when the store was not made by `new_cookie_jar` or the library cannot start.
std::expected<std::shared_ptr<HttpClient>, std::string> new_http_client(std::shared_ptr<CookieJar> jar);

}  // namespace platform
}  // namespace talvo
