#include "platform/url_opener.hpp"

#include "platform/jobs.hpp"

namespace talvo::platform {
namespace {

class XdgOpener final : public UrlOpener {
 public:
  bool open(const std::string& target) override { return start(target).has_value(); }

  std::expected<void, std::string> start(const std::string& target) override {
    SpawnOptions options;
    options.argv = {"xdg-open", target};
    options.own_group = false;
    auto child = spawn_process(options);
    if (!child) return std::unexpected(child.error());
    // Dropping the child value does not wait: a thread of its own reaps it when it ends.
    return {};
  }
};

}  // namespace

std::shared_ptr<UrlOpener> system_url_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace talvo::platform
