#pragma once

#include <mutex>
#include <utility>

namespace talvo {

// A value behind its own mutex. The lock is held only for the duration of one call.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Runs `fn` with the value while the lock is held and returns its result.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }
  template <class Fn>
  decltype(auto) with(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Replaces the value and hands back the one it held.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

  // For the long holds (a whole exchange with a helper process): the caller keeps the guard.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  T& unsafe_value() { return value_; }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace talvo
