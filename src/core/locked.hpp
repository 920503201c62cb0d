#pragma once

#include <condition_variable>
#include <mutex>
#include <type_traits>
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

  // Runs `fn` with the value while the lock is held and returns its result. A `fn` that takes the
  // value as const only reads it: nobody waiting for a change is woken.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    if constexpr (std::is_invocable_v<Fn, const T&>) {
      std::lock_guard lock(mutex_);
      return std::forward<Fn>(fn)(std::as_const(value_));
    } else {
      struct Notify {
        std::condition_variable& changed;
        ~Notify() { changed.notify_all(); }
      } notify{changed_};
      std::lock_guard lock(mutex_);
      return std::forward<Fn>(fn)(value_);
    }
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
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
    }
    changed_.notify_all();
  }
  // Replaces the value and hands back the one it held.
  T exchange(T value) {
    T old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(value_, std::move(value));
    }
    changed_.notify_all();
    return old;
  }

  // Blocks until `pred(value)` holds, checked again after each change made through `with`, `set` or
  // `exchange`.
  template <class Pred>
  void wait_until(Pred pred) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pred(std::as_const(value_)); });
  }

  // For the long holds (a whole exchange with a helper process): the caller keeps the guard.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  T& unsafe_value() { return value_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  T value_{};
};

}  // namespace talvo
