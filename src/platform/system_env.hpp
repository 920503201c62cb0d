#pragma once

#include "platform/environment.hpp"

namespace talvo::platform {

// The environment of this process. An exact match of the name wins; otherwise the first variable
// whose name matches ignoring ASCII case.
class SystemEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

const Environment& system_environment();

}  // namespace talvo::platform
