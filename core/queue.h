#pragma once
// The bounded first-in first-out queue that links the tasks of a turn. It has
// one sender, which alone closes it, and one receiver at a time. A full queue
// is the back-pressure: a send waits for room or for cancellation.
//
// Either side may be a task on a loop (AsyncSend, AsyncReceive: a waiting
// side parks and is queued on its loop again when the other side acts, with
// no system call when both run on one loop) or a thread (Send, Receive: a
// waiting side blocks on a condition variable). The two kinds mix freely, so
// a provider written with threads can feed the engine's tasks.

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/loop.h"

namespace core {

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) { assert(capacity > 0); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits, blocking the thread, until the queue has room or ctx is
  // cancelled; on cancellation the item is not queued and the context's
  // reason is returned.
  Status Send(const Context& ctx, T item) {
    std::unique_lock lock(mu_);
    assert(!closed_ && "send on a closed queue");
    // Only a send that must wait watches ctx: watching registers with the
    // context's stop state, and with room there is nothing to choose between.
    if (count_ >= capacity_) {
      ++blockedSenders_;
      bool room = roomCv_.wait(lock, ctx.Token(), [&] { return count_ < capacity_; });
      --blockedSenders_;
      if (!room) return Fail(ctx.Reason());
    }
    pushLocked(std::move(item));
    return {};
  }

  // Queues the item only if there is room at once; never waits.
  bool TrySend(T item) {
    std::lock_guard lock(mu_);
    assert(!closed_ && "send on a closed queue");
    if (count_ >= capacity_) return false;
    pushLocked(std::move(item));
    return true;
  }

  // Space left at this moment; only the sender may rely on it staying.
  size_t Room() const {
    std::lock_guard lock(mu_);
    return capacity_ - count_;
  }

  // The next item, blocking the thread until there is one; absent once the
  // queue is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    if (count_ == 0 && !closed_) {
      ++blockedReceivers_;
      itemCv_.wait(lock, [&] { return count_ > 0 || closed_; });
      --blockedReceivers_;
    }
    return popLocked();
  }

  // As Receive, but also ends (absent) when ctx is cancelled.
  std::optional<T> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (count_ == 0 && !closed_) {
      ++blockedReceivers_;
      itemCv_.wait(lock, ctx.Token(), [&] { return count_ > 0 || closed_; });
      --blockedReceivers_;
    }
    return popLocked();
  }

  // Marks the end; the receiver still gets every queued item first.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    wakeReceiverLocked(true);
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

  // co_await q.AsyncSend(ctx, item): as Send, for a task; a waiting send
  // parks the task instead of blocking its loop.
  class SendAwaiter {
   public:
    SendAwaiter(Queue& q, const Context& ctx, T item) : q_(q), ctx_(ctx), item_(std::move(item)) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      std::unique_lock lock(q_.mu_);
      assert(!q_.closed_ && "send on a closed queue");
      if (q_.count_ < q_.capacity_) {
        q_.pushLocked(std::move(item_));
        return false;
      }
      if (ctx_.Done()) {
        cancelled_ = true;
        return false;
      }
      assert(q_.sendSlot_ == nullptr && "one sender");
      slot_.Prepare(h);
      q_.sendSlot_ = &slot_;
      parked_ = true;
      lock.unlock();
      slot_.Watch(ctx_);
      return true;
    }
    Status await_resume() {
      if (parked_ && slot_.Finish()) {
        std::lock_guard lock(q_.mu_);
        if (q_.sendSlot_ == &slot_) q_.sendSlot_ = nullptr;
        cancelled_ = true;
      } else if (parked_) {
        // Woken for room, which only this sender can take.
        std::lock_guard lock(q_.mu_);
        q_.pushLocked(std::move(item_));
      }
      if (cancelled_) return Fail(ctx_.Reason());
      return {};
    }

   private:
    Queue& q_;
    const Context& ctx_;
    T item_;
    WaitSlot slot_;
    bool parked_ = false;
    bool cancelled_ = false;
  };

  // co_await q.AsyncReceive(): as Receive, for a task.
  class ReceiveAwaiter {
   public:
    explicit ReceiveAwaiter(Queue& q) : q_(q) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard lock(q_.mu_);
      if (q_.count_ > 0 || q_.closed_) {
        q_.popLockedInto(out_);
        return false;
      }
      assert(q_.recvSlot_ == nullptr && "one receiver at a time");
      slot_.Prepare(h);
      q_.recvSlot_ = &slot_;
      parked_ = true;
      return true;
    }
    std::optional<T> await_resume() {
      if (parked_) {
        (void)slot_.Finish();
        std::lock_guard lock(q_.mu_);
        q_.popLockedInto(out_);
      }
      return std::move(out_);
    }

   private:
    Queue& q_;
    WaitSlot slot_;
    std::optional<T> out_;
    bool parked_ = false;
  };

  SendAwaiter AsyncSend(const Context& ctx, T item) { return SendAwaiter(*this, ctx, std::move(item)); }
  ReceiveAwaiter AsyncReceive() { return ReceiveAwaiter(*this); }

 private:
  // Storage is a ring that grows, by doubling up to the capacity, only when
  // it is full: most queues of a turn hold a few items at a time (an event is
  // hundreds of bytes), and an idle one should cost nothing.
  void pushLocked(T&& item) {
    if (count_ == ring_.size()) growLocked();
    ring_[(head_ + count_) % ring_.size()].emplace(std::move(item));
    ++count_;
    wakeReceiverLocked(false);
  }

  std::optional<T> popLocked() {
    std::optional<T> item;
    popLockedInto(item);
    return item;
  }

  // Moves the next item, if any, straight into out: an event is hundreds of
  // bytes, and each move on its way costs.
  void popLockedInto(std::optional<T>& out) {
    if (count_ == 0) return;
    out.emplace(std::move(*ring_[head_]));
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    if (WaitSlot* s = std::exchange(sendSlot_, nullptr)) s->Wake();
    if (blockedSenders_ > 0) roomCv_.notify_one();
  }

  void growLocked() {
    std::vector<std::optional<T>> bigger(std::min(capacity_, std::max<size_t>(2, 2 * ring_.size())));
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  }

  void wakeReceiverLocked(bool all) {
    if (WaitSlot* s = std::exchange(recvSlot_, nullptr)) s->Wake();
    if (blockedReceivers_ > 0) {
      if (all) {
        itemCv_.notify_all();
      } else {
        itemCv_.notify_one();
      }
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any roomCv_;
  std::condition_variable_any itemCv_;
  std::vector<std::optional<T>> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  std::optional<Error> closeReason_;
  // The parked task of each side, if any, and how many threads block.
  WaitSlot* sendSlot_ = nullptr;
  WaitSlot* recvSlot_ = nullptr;
  int blockedSenders_ = 0;
  int blockedReceivers_ = 0;
};

template <class T>
using QueuePtr = std::shared_ptr<Queue<T>>;

template <class T>
QueuePtr<T> MakeQueue(size_t capacity) {
  return std::make_shared<Queue<T>>(capacity);
}

}  // namespace core
