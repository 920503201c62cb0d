#pragma once

// Internal to the GTK shell and the dialogs.
namespace talvo::platform {

bool on_loop_thread();
bool loop_running();

}  // namespace talvo::platform
