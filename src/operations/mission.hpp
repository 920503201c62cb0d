#pragma once
// Placeholder: completed by the missions / permissions work.

namespace talvo {

struct DeployTarget {};
struct Mission {};

}  // namespace talvo
