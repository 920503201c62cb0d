#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/extra_trust.hpp"

namespace talvo {

// One GET of the updater: the update manifest or the package.
struct UpdateRequest {
  std::string url;
  std::string accept;
  std::string user_agent;
  // None: no overall limit; a transfer that stalls still fails.
  std::optional<std::chrono::seconds> timeout;
  // The most body bytes a 2xx answer may have: an answer that announces more (Content-Length) is refused
  // before any of its body is read, and one whose body grows past it is refused as soon as it does;
  // `get` then fails with `too_large`. None: no bound.
  std::optional<std::uint64_t> max_body_bytes;
  std::string too_large;
};

struct UpdateAnswer {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // the Content-Length header of the final answer
  // The body of a 2xx answer that went to no sink, collected whole; the body of any other answer is
  // not kept.
  std::string body;
};

// Takes each body chunk of a 2xx answer as it arrives, with the announced length. An error ends the
// transfer there, and `get` fails with its text.
using UpdateBodySink = std::function<std::expected<void, std::string>(std::string_view chunk,
                                                                      std::optional<std::uint64_t> content_length)>;

// The updater's own connection to the update server: https only, no cookie store (nothing of the
// signed-in session reaches it), redirects followed to https addresses only.
class UpdateTransport {
 public:
  virtual ~UpdateTransport() = default;
  // An answer for any status; the client library's error text when no answer came, or the text of a
  // refusal (a body over its bound, the sink's own error). With a sink, a 2xx answer's body goes to the
  // sink as it arrives and never into the answer.
  virtual std::expected<UpdateAnswer, std::string> get(const UpdateRequest& request, const UpdateBodySink& sink) = 0;
};

namespace platform {
// The libcurl transport. `trust`, when given, is the only certificate authority trusted (test
// programs); the shipped program passes none and trusts the system's.
std::shared_ptr<UpdateTransport> new_update_transport(const ExtraTrust* trust);
}  // namespace platform

}  // namespace talvo
