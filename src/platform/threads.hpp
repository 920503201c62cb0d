#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace talvo::platform {

// Why run_on_thread_with_stack failed.
struct ThreadRunError {
  bool started = false;  // false: the thread could not be created; true: `body` ended with an exception
  std::string text;      // the system's reason, or what the exception said
};

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it. Fails when the thread
// cannot be created, and when `body` throws: the exception ends the body, never the thread (nor the
// program through std::terminate).
std::expected<void, ThreadRunError> run_on_thread_with_stack(std::size_t stack_bytes, const char* name,
                                                             const std::function<void()>& body);

// Names the calling thread as tools show it (at most 15 bytes are kept).
void name_current_thread(const char* name);

// The stack size of the calling thread, as the system reports it.
std::size_t current_thread_stack_size();

}  // namespace talvo::platform
