#pragma once

#include <expected>
#include <memory>
#include <string>

namespace talvo {

// Hands a URL or a document to the desktop's default application, without waiting for it.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // False when the opener could not be started.
  virtual bool open(const std::string& target) = 0;
  // The same, with the system's text when the opener could not be started. Openers that cannot tell
  // why answer a text of their own.
  virtual std::expected<void, std::string> start(const std::string& target) {
    if (open(target)) return {};
    return std::unexpected(std::string("Ouverture impossible"));
  }
};

namespace platform {
// `xdg-open` with the target as its one argument (no shell), outside any job. It is not waited for;
// a waiter of that one process reaps it when it ends, so no zombie stays behind.
std::shared_ptr<UrlOpener> system_url_opener();
}  // namespace platform

}  // namespace talvo
