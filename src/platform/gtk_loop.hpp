#pragma once

// Internal to the GTK shell and the dialogs.
#include <exception>
#include <string>

namespace talvo::platform {

bool on_loop_thread();
bool loop_running();

// Writes the one line of a toolkit callback that threw to standard error; `reason`, when given,
// receives the exception's text.
void note_callback_failure(const char* callback, const char* outcome, const char* what, std::string* reason) noexcept;

// Runs the body of a callback from the toolkit (a signal handler, an idle call), whose C frames no
// exception may cross. True when `body` returned; false when it threw: what it threw is written to
// standard error as one line naming `callback` and `outcome` (what the caller does instead), and the
// caller then takes its safe way.
template <typename Body>
bool guard_callback(const char* callback, const char* outcome, Body&& body, std::string* reason = nullptr) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& error) {
    note_callback_failure(callback, outcome, error.what(), reason);
  } catch (...) {
    note_callback_failure(callback, outcome, "unknown exception", reason);
  }
  return false;
}

}  // namespace talvo::platform
