#pragma once
// The bounded first-in first-out queue that links the tasks of a turn. It has
// one sender, which alone closes it, and one receiver at a time. A full queue
// is the back-pressure: Send waits for room or for cancellation.

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/error.h"

namespace core {

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) { assert(capacity > 0); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits until the queue has room or ctx is cancelled; on cancellation the
  // item is not queued and the context's reason is returned.
  Status Send(const Context& ctx, T item) {
    std::unique_lock lock(mu_);
    assert(!closed_ && "send on a closed queue");
    // Only a send that must wait watches ctx. Watching registers with the
    // context's stop state, which every turn of a connection shares: done
    // for each item, hundreds of turns contend for its lock. With room
    // there is nothing to choose between, as a wait would also take it.
    if (items_.size() >= capacity_ &&
        !roomCv_.wait(lock, ctx.Token(), [&] { return items_.size() < capacity_; })) {
      return std::unexpected(ctx.Err().value_or(CanceledError()));
    }
    items_.push_back(std::move(item));
    itemCv_.notify_one();
    return {};
  }

  // Queues the item only if there is room at once; never waits.
  bool TrySend(T item) {
    std::lock_guard lock(mu_);
    assert(!closed_ && "send on a closed queue");
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    itemCv_.notify_one();
    return true;
  }

  // Space left at this moment; only the sender may rely on it staying.
  size_t Room() const {
    std::lock_guard lock(mu_);
    return capacity_ - items_.size();
  }

  // The next item, waiting for one; absent once the queue is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    itemCv_.wait(lock, [&] { return !items_.empty() || closed_; });
    return popLocked();
  }

  // As Receive, but also ends (absent) when ctx is cancelled.
  std::optional<T> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    // As in Send: only a receive that must wait watches ctx.
    if (items_.empty() && !closed_) itemCv_.wait(lock, ctx.Token(), [&] { return !items_.empty() || closed_; });
    return popLocked();
  }

  // Marks the end; the receiver still gets every queued item first.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    itemCv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // A sender whose last word found no room (its final send never waits)
  // leaves it here, so the receiver still learns why the queue ended.
  void SetCloseReason(Error reason) {
    std::lock_guard lock(mu_);
    closeReason_ = std::move(reason);
  }
  std::optional<Error> CloseReason() const {
    std::lock_guard lock(mu_);
    return closeReason_;
  }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    roomCv_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_, closed_ and closeReason_
  std::condition_variable_any roomCv_;
  std::condition_variable_any itemCv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::optional<Error> closeReason_;
};

template <class T>
using QueuePtr = std::shared_ptr<Queue<T>>;

template <class T>
QueuePtr<T> MakeQueue(size_t capacity) {
  return std::make_shared<Queue<T>>(capacity);
}

}  // namespace core
