#pragma once
// The engine that tasks run on: a small, fixed set of loops, each one thread
// with an epoll set, a queue of tasks ready to resume and a few timers, and a
// separate pool of threads for work that may block. A task stays on the loop
// it was spawned on, so a hand-off between two tasks of one turn is a push
// onto that loop's own queue: no lock, no system call. Only a hand-off from
// another thread takes a lock, and a wake-up only when the loop sleeps.

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"

namespace core {

// Loops of the engine. More would spread the turns wider but make each loop
// idle (and sleep, and be woken) more often; past a few, the one writer of
// standard output sets the pace anyway.
inline constexpr size_t kMaxLoops = 4;

// Threads for blocking calls (a plugin's Init, a tool call, code that is not
// the engine's own). Started as needed, kept once started.
inline constexpr size_t kMaxBlockingThreads = 16;

class Loop {
 public:
  using Clock = std::chrono::steady_clock;

  // Notified of readiness of one descriptor, on the loop's thread.
  class Watcher {
   public:
    virtual void OnReady(uint32_t events) = 0;

   protected:
    ~Watcher() = default;
  };

  // Fires once per Arm, on the loop's thread.
  class Timer {
   public:
    virtual void OnTimer() = 0;

   protected:
    ~Timer() = default;

   private:
    friend class Loop;
    std::optional<std::multimap<Clock::time_point, Timer*>::iterator> at_;
  };

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The loop whose thread is calling, or null on any other thread.
  static Loop* Current();

  // Queues h to resume on this loop, from any thread. Never resumes it
  // inline: the caller may still be inside h's await_suspend.
  void Schedule(std::coroutine_handle<> h);

  // Loop thread only. Watches fd for events (EPOLLIN, EPOLLOUT), replacing
  // what was watched before; Unwatch forgets fd, even within the batch of
  // readiness being handed out.
  Status Watch(int fd, uint32_t events, Watcher* w);
  void Unwatch(int fd);

  // Work in progress on this loop, as counted by its owners (a request, from
  // its dispatch to its answer): the runtime hands new work to the least
  // busy loop.
  void Enter() { load_.fetch_add(1, std::memory_order_relaxed); }
  void Leave() { load_.fetch_sub(1, std::memory_order_relaxed); }
  int Load() const { return load_.load(std::memory_order_relaxed); }

  // Loop thread only. Arming an armed timer moves it.
  void Arm(Timer* t, Clock::time_point when);
  void Disarm(Timer* t);

 private:
  friend class Runtime;
  Loop() = default;
  static Result<std::unique_ptr<Loop>> Start(size_t index);
  void run();
  void takeRemote();
  void fireTimers();

  int epfd_ = -1;
  int wakefd_ = -1;

  // Loop thread only.
  std::vector<std::coroutine_handle<>> ready_;
  std::vector<std::coroutine_handle<>> running_;
  std::vector<Watcher*> watchers_;  // by descriptor
  std::multimap<Clock::time_point, Timer*> timers_;

  std::atomic<int> load_{0};

  std::mutex remoteMu_;  // guards remote_ and sleeping_
  std::vector<std::coroutine_handle<>> remote_;
  bool sleeping_ = false;
};

// The process's loops, started on first use and kept until the process ends.
class Runtime {
 public:
  static Runtime& Get();

  // A loop for a new piece of work: an idle one if there is one (the first of
  // equals), else a loop started for it while fewer than the limit run, else
  // the least busy; so work arriving one piece at a time stays on one loop
  // and reuses its connections, while concurrent work spreads. Fails only
  // when no loop could be started at all (the error names why).
  Result<Loop*> Next();
  size_t Size() const;
  // The i-th loop (modulo the loops there can be), for tests that must put
  // work on one loop.
  Loop* At(size_t i);

 private:
  Runtime() = default;
  // Starts loops until want exist (or as many as may); the last one, or why
  // there is none.
  Result<Loop*> startUpTo(size_t want);
  std::mutex mu_;  // serialises starting loops, and guards startError_
  // Fixed slots: a loop, once published through started_, never moves.
  std::array<std::unique_ptr<Loop>, kMaxLoops> loops_;
  std::atomic<size_t> started_{0};
  std::optional<Error> startError_;
};

// Starts t on loop, detached: its frame goes when it ends.
void Spawn(Loop& loop, Task<void> t);

// Runs t on a loop and waits for its result, from a thread that is not a
// loop's (tests, tools, the blocking forms of the engine's operations).
template <class T>
T BlockOn(Loop& loop, Task<T> t);

// Runs t on the next loop and waits for it; fails when no loop can start.
template <class T>
T BlockOn(Task<T> t);

// One suspended task, resumed exactly once: by Wake, from any thread, or by
// the cancellation of the context it watches. The owner's lock decides when
// to Prepare (under it, so no wake-up is lost); Watch comes after that lock
// is released, since a context already cancelled runs the canceller at once.
class WaitSlot {
 public:
  void Prepare(std::coroutine_handle<> h);
  void Watch(const Context& ctx);
  // True when a task was parked here (and is now queued to resume).
  bool Wake();
  // After resuming: ends the watch and tells whether the cancellation is
  // what woke the task.
  bool Finish();

 private:
  struct Canceller {
    WaitSlot* Slot;
    void operator()() const noexcept;
  };
  std::coroutine_handle<> take(bool cancelled);

  std::mutex mu_;  // guards h_, loop_ and cancelled_
  std::coroutine_handle<> h_;
  Loop* loop_ = nullptr;
  bool cancelled_ = false;
  std::optional<std::stop_callback<Canceller>> watch_;
};

// Threads for calls that may block. A job never waits for a loop, and a loop
// never waits for a job: a task hands its job over and is resumed on its own
// loop when the job ends.
class BlockingPool {
 public:
  static BlockingPool& Get();
  // Runs job on a pool thread. Fails, without running it, only when no pool
  // thread exists and none can be started.
  Status Submit(std::function<void()> job);

 private:
  BlockingPool() = default;
  void work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

// co_await RunBlocking(fn): fn runs on the blocking pool and the task resumes
// on its loop with fn's result. fn returns a Result or Status; a pool that
// cannot run it gives "start a task: %w".
template <class F>
class RunBlocking {
 public:
  using R = std::invoke_result_t<F&>;

  explicit RunBlocking(F fn) : fn_(std::move(fn)) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    Loop* loop = Loop::Current();
    assert(loop != nullptr && "RunBlocking is awaited on a loop");
    auto st = BlockingPool::Get().Submit([this, h, loop] {
      out_.emplace(fn_());
      loop->Schedule(h);
    });
    if (st) return true;
    out_.emplace(Wrap("start a task", st));
    return false;
  }
  R await_resume() { return std::move(*out_); }

 private:
  F fn_;
  std::optional<R> out_;
};

template <class T>
T BlockOn(Loop& loop, Task<T> t) {
  assert(Loop::Current() == nullptr && "BlockOn would stall a loop");
  struct Slot {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> Value;
  } slot;
  auto run = [](Task<T> inner, Slot& s) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
    } else {
      auto v = co_await std::move(inner);
      s.Value.emplace(std::move(v));
    }
    std::lock_guard lock(s.Mu);
    s.Done = true;
    s.Cv.notify_all();
  };
  Spawn(loop, run(std::move(t), slot));
  std::unique_lock lock(slot.Mu);
  slot.Cv.wait(lock, [&] { return slot.Done; });
  if constexpr (!std::is_void_v<T>) return std::move(*slot.Value);
}

template <class T>
T BlockOn(Task<T> t) {
  auto loop = Runtime::Get().Next();
  if (!loop) {
    if constexpr (requires { T(Fail(loop)); }) {
      return T(Fail(loop));
    } else {
      std::terminate();  // only Result-returning work is run without a loop
    }
  }
  (*loop)->Enter();
  T out = BlockOn(**loop, std::move(t));
  (*loop)->Leave();
  return out;
}

}  // namespace core
