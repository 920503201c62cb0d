#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// Read access to the process environment. Names are matched ignoring ASCII case, as Windows does;
// the value is returned as raw bytes (callers decide what an unusable value means).
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

}  // namespace talvo
