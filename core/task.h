#pragma once
// Tasks: work that runs beside its caller. A Task is a coroutine that runs on
// one of the engine's loops (core/loop.h) and costs a heap frame, not a
// thread; awaiting one starts it, and its end resumes the awaiting task
// directly. Work that may block runs on the blocking pool instead, so that it
// never holds up the loops.

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace core {

template <class T = void>
class Task;

namespace detail {

// Detached tasks, pool jobs and Go threads not yet finished (WorkInFlight).
inline std::atomic<long> gWorkInFlight{0};

struct PromiseBase {
  // Resumed when this task ends; none for a spawned task, whose frame then
  // destroys itself.
  std::coroutine_handle<> Continuation;
  bool Detached = false;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      if (p.Continuation) return p.Continuation;
      if (p.Detached) {
        h.destroy();
        gWorkInFlight.fetch_sub(1, std::memory_order_release);
      }
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  // Failures are values here; an exception that escapes a task (out of
  // memory, say) has nowhere sound to go.
  void unhandled_exception() noexcept { std::terminate(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> Value;
  Task<T> get_return_object() noexcept;
  void return_value(T v) { Value.emplace(std::move(v)); }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

// Lazy and move-only: it runs when awaited (co_await task) or handed to
// Spawn, and an unstarted task is simply destroyed.
//
// g++ 12 miscompiles a bare co_await as a loop condition, `while (co_await
// x)`: the coroutine's first resume jumps nowhere (a trap under the
// sanitizers, nothing at all without them). Declare the value instead:
// `while (auto v = co_await x)`, or test it inside the loop.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;

  Task() = default;
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool Valid() const { return static_cast<bool>(h_); }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().Continuation = awaiting;
    return h_;
  }
  T await_resume() {
    if constexpr (!std::is_void_v<T>) return std::move(*h_.promise().Value);
  }

  // Hands the coroutine over to whoever resumes it: it destroys itself when
  // it ends.
  std::coroutine_handle<> Release() {
    assert(h_);
    h_.promise().Detached = true;
    detail::gWorkInFlight.fetch_add(1, std::memory_order_relaxed);
    return std::exchange(h_, {});
  }

 private:
  void reset() {
    if (h_) h_.destroy();
    h_ = {};
  }
  std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// Starts fn on an operating-system thread of its own. For tests and tools
// that need a real thread; the program's own work runs as tasks. Fails,
// instead of throwing, when the system refuses another thread.
Status Go(std::function<void()> fn);

// Detached tasks, blocking-pool jobs and Go threads that have not finished:
// zero once everything started has ended (tests check that nothing outlives
// its input).
long WorkInFlight();

// A counter of running tasks that can be awaited (tests and orderly owners).
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A one-shot signal: set once, tested without waiting, awaited by a thread.
class Event {
 public:
  void Set();
  bool IsSet() const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// "start a thread: %s": the one text for a thread the system refused.
Error ThreadError(int err);

}  // namespace core
