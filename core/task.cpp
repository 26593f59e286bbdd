/*
 * Runs functions on detached threads under a shared count, and lets threads block until a counter
 * falls to zero or a one-shot flag is set.
 */
#include "core/task.h"

#include <system_error>
#include <thread>

namespace core {

long WorkInFlight() { return detail::gWorkInFlight.load(std::memory_order_acquire); }

Status Go(std::function<void()> fn) {
  detail::gWorkInFlight.fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread([fn = std::move(fn)] {
      fn();
      // Release pairs with the acquire load in WorkInFlight: whoever reads zero also sees what fn
      // wrote.
      detail::gWorkInFlight.fetch_sub(1, std::memory_order_release);
    }).detach();
  } catch (const std::system_error& e) {
    detail::gWorkInFlight.fetch_sub(1, std::memory_order_relaxed);
    return Fail(ThreadError(e.code().value()));
  }
  return {};
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

void Event::Set() {
  std::lock_guard lock(mu_);
  set_ = true;
  // Notified under the lock, so no waiter can leave Wait while notify_all is still running.
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

}  // namespace core
