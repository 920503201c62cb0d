#pragma once

namespace talvo {

// The start-up sequence; returns when the event loop ends.
void app_main();

// The process entry: runs app_main and answers the process exit status.
int program_entry();

}  // namespace talvo
