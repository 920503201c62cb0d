#pragma once
// Placeholder: completed by the missions / permissions work.

namespace talvo {

struct Grant {};

}  // namespace talvo
