#include "operations/policy/context.hpp"

#include "config/build_settings.hpp"
#include "platform/real_fs.hpp"
#include "platform/system_env.hpp"

namespace talvo {

PathContext system_path_context() {
  return PathContext{platform::system_environment(), platform::real_file_system(), build_settings().app_identifier,
                     kRunningPolicyPlatform};
}

}  // namespace talvo
