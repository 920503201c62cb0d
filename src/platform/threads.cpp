#include "platform/threads.hpp"

#include <cstdio>

#include <cxxabi.h>
#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

namespace talvo::platform {
namespace {

struct Start {
  const std::function<void()>* body;
  const char* name;
  std::optional<std::string> thrown;  // what the body's exception said
};

void* trampoline(void* arg) {
  auto* start = static_cast<Start*>(arg);
  pthread_setname_np(pthread_self(), start->name);
  try {
    (*start->body)();
  } catch (abi::__forced_unwind&) {
    throw;  // the thread's own cancellation must go on unwinding
  } catch (const std::exception& e) {
    start->thrown = e.what();
  } catch (...) {
    start->thrown = "unknown exception";
  }
  return nullptr;
}

}  // namespace

std::expected<void, ThreadRunError> run_on_thread_with_stack(std::size_t stack_bytes, const char* name,
                                                             const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  Start start{&body, name, std::nullopt};
  if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(ThreadRunError{false, std::strerror(rc)});
  pthread_join(thread, nullptr);
  if (start.thrown) return std::unexpected(ThreadRunError{true, std::move(*start.thrown)});
  return {};
}

std::size_t current_thread_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

void name_current_thread(const char* name) {
  char cut[16] = {};
  std::snprintf(cut, sizeof cut, "%s", name);
  pthread_setname_np(pthread_self(), cut);
}

}  // namespace talvo::platform
