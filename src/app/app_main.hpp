#pragma once

// app/: the composition of the program. Start-up, the wiring of every service into threads and menu
// actions, window events and menu dispatch, and the whole-PC grant that starts missions. Nothing else
// includes this folder.

namespace talvo {

// The start-up sequence; returns when the event loop ends.
void app_main();

// The process entry: runs app_main and answers the process exit status.
int program_entry();

}  // namespace talvo
