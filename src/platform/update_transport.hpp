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
};

struct UpdateAnswer {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // the Content-Length header of the final answer
  std::string body;                             // collected whole
};

// Told of every body chunk of a 2xx answer as it arrives, with the announced length.
using UpdateChunkObserver = std::function<void(std::size_t length, std::optional<std::uint64_t> content_length)>;

// The updater's own connection to the update server: https only, no cookie store (nothing of the
// signed-in session reaches it), redirects followed to https addresses only.
class UpdateTransport {
 public:
  virtual ~UpdateTransport() = default;
  // An answer for any status; the client library's error text when no answer came.
  virtual std::expected<UpdateAnswer, std::string> get(const UpdateRequest& request,
                                                       const UpdateChunkObserver& on_chunk) = 0;
};

namespace platform {
// The libcurl transport. `trust`, when given, is the only certificate authority trusted (test
// programs); the shipped program passes none and trusts the system's.
std::shared_ptr<UpdateTransport> new_update_transport(const ExtraTrust* trust);
}  // namespace platform

}  // namespace talvo
