#pragma once
// One bound for every wait in the tests on something that only a fault would
// keep from happening: a reply, a closed queue, a thread's result. A passing
// run never comes near it; a broken one fails the test instead of hanging the
// suite.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/context.h"

namespace core::test {

inline constexpr std::chrono::seconds kGiveUp{60};

// Polls cond until it holds; false when the bound passed first. For states
// that give no signal of their own (a queue filling up).
inline bool WaitUntil(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + kGiveUp;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The value of a future. One that never arrives ends the process: the test
// cannot go on without it, and a std::async future would block on its thread
// when dropped.
template <class T>
T Await(std::future<T>& f) {
  if (f.wait_for(kGiveUp) != std::future_status::ready) {
    std::fprintf(stderr, "gave up waiting for a result after %llds\n", static_cast<long long>(kGiveUp.count()));
    std::abort();
  }
  return f.get();
}

// A context cancelled once the bound has passed, for waits that take one (a
// queue's Receive): the wait then ends and the test can see it did not end
// by itself (ctx.Done()).
class Watchdog {
 public:
  Watchdog()
      : Ctx(Context::WithCancel(Context::Background())), thread_([this] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, kGiveUp, [&] { return stop_; })) Ctx.Cancel();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  Context Ctx;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace core::test
