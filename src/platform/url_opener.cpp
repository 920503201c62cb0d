#include "platform/url_opener.hpp"

#include "platform/jobs.hpp"

namespace talvo::platform {
namespace {

class XdgOpener final : public UrlOpener {
 public:
  bool open(const std::string& target) override {
    SpawnOptions options;
    options.argv = {"xdg-open", target};
    options.own_group = false;
    auto child = spawn_process(options);
    // Dropping the child value does not wait: it is reaped in the background when it ends.
    return child.has_value();
  }
};

}  // namespace

std::shared_ptr<UrlOpener> system_url_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace talvo::platform
