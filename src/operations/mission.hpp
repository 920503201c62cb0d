#pragma once
// Placeholder until the mission type lands with the safety policy work.

#include "core/deploy_target.hpp"

namespace talvo {

struct Mission {};

}  // namespace talvo
