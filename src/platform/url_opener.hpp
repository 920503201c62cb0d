#pragma once

#include <memory>
#include <string>

namespace talvo {

// Hands a URL or a document to the desktop's default application, without waiting for it.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // False when the opener could not be started.
  virtual bool open(const std::string& target) = 0;
};

namespace platform {
// `xdg-open` with the target as its one argument (no shell), outside any job.
std::shared_ptr<UrlOpener> system_url_opener();
}  // namespace platform

}  // namespace talvo
