#pragma once
// Tasks: work that runs beside its caller. The program never joins them; it
// ends when its input ends, whatever is still running.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace core {

// Starts fn on a task of its own.
void Go(std::function<void()> fn);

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

// A one-shot signal: set once, tested without waiting, awaited.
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

}  // namespace core
