/*
 * Queues framed bodies in one buffer and lets a single thread write them out in batches. Senders
 * append under mu_, and the writer swaps the buffer out and writes it with the lock released, so
 * they can go on queueing meanwhile. Frames are numbered by queued_, and written_ follows once
 * their batch has ended, which is how a blocked thread knows its own frame is done. The first
 * failure is kept and ends all later sends.
 */
#include "mcp/outbox.h"

#include <algorithm>
#include <system_error>

#include "core/format.h"

namespace mcp {
namespace {

// A batch buffer that grew past this for one huge frame is given back, so a
// single large answer does not pin its size for the rest of the process.
constexpr size_t kKeptBatchCapacity = size_t{1} << 20;

void appendHeader(std::string& out, size_t length) {
  out.append("Content-Length: ");
  out.append(std::to_string(length));
  out.append("\r\n\r\n");
}

}  // namespace

Outbox::Outbox(core::Writer& w) : w_(w) {
  try {
    writer_ = std::thread([this] { run(); });
    threaded_ = true;
  } catch (const std::system_error&) {
    // Degraded, not broken: each frame is written by whoever sends it.
    threaded_ = false;
  }
}

// The lock is released before the join, because the writer needs it to drain the queue and leave.
Outbox::~Outbox() {
  if (!threaded_) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workCv_.notify_one();
  }
  writer_.join();
}

core::Status Outbox::writeDirect(std::string_view body) {
  std::string frame;
  // The header has 20 fixed bytes, which leaves 12 for the digits, so the appends normally need no
  // second allocation.
  frame.reserve(body.size() + 32);
  appendHeader(frame, body.size());
  frame.append(body);
  std::lock_guard lock(directMu_);
  if (auto st = w_.Write(frame); !st) return core::Wrap("write header", st);
  return {};
}

void Outbox::appendLocked(std::string_view body) {
  appendHeader(pending_, body.size());
  pending_.append(body);
  ++queued_;
  // A writer busy with a batch looks at pending_ again before it sleeps, so only an idle one needs
  // the signal.
  if (writerIdle_) workCv_.notify_one();
}

core::Status Outbox::WriteAndWait(std::string_view body) {
  if (!threaded_) return writeDirect(body);
  std::unique_lock lock(mu_);
  if (failed_) return core::Fail(*failed_);
  // Counted before waiting, since the writer skips the notification when no thread is blocked.
  ++blockedThreads_;
  doneCv_.wait(lock, [&] { return pending_.size() < kMaxQueuedOutput || failed_; });
  if (failed_) {
    --blockedThreads_;
    return core::Fail(*failed_);
  }
  appendLocked(body);
  const uint64_t mine = queued_;
  // Needs no test of failed_: written_ moves on after a failed or skipped batch too, so this wait
  // ends.
  doneCv_.wait(lock, [&] { return written_ >= mine; });
  --blockedThreads_;
  // A frame from before the broken batch was written and still reports success, even if the
  // failure is already known.
  if (failed_ && mine >= failedFrom_) return core::Fail(*failed_);
  return {};
}

void Outbox::Flush() {
  if (!threaded_) return;
  std::unique_lock lock(mu_);
  const uint64_t upto = queued_;
  ++blockedThreads_;
  doneCv_.wait(lock, [&] { return written_ >= upto; });
  --blockedThreads_;
}

// Returning false resumes the caller at once with result_ set. Only a full queue parks it, and
// closed_ is looked at only then.
bool Outbox::WriteAwaiter::await_suspend(std::coroutine_handle<> h) {
  if (!o_.threaded_) {
    result_ = o_.writeDirect(body_);
    return false;
  }
  std::unique_lock lock(o_.mu_);
  if (o_.failed_) {
    result_ = core::Fail(*o_.failed_);
    return false;
  }
  // The size is tested before the frame is added, so a body larger than the whole bound still gets
  // through.
  if (o_.pending_.size() < kMaxQueuedOutput) {
    o_.appendLocked(body_);
    result_ = core::Status{};
    return false;
  }
  if (closed_ != nullptr && closed_->Done()) {
    result_ = core::Fail("conn closed");
    return false;
  }
  slot_.Prepare(h);
  o_.roomWaiters_.push_back(this);
  parked_ = true;
  lock.unlock();
  if (closed_ != nullptr) slot_.Watch(*closed_);
  return true;
}

core::Status Outbox::WriteAwaiter::await_resume() {
  if (!parked_) return std::move(*result_);
  const bool cancelled = slot_.Finish();
  std::lock_guard lock(o_.mu_);
  auto& waiters = o_.roomWaiters_;
  // After a cancelled wait the pointer may still be listed and would dangle once this awaiter is
  // gone. After a normal wake the writer has already emptied the list.
  waiters.erase(std::remove(waiters.begin(), waiters.end(), this), waiters.end());
  if (cancelled) return core::Fail("conn closed");
  if (o_.failed_) return core::Fail(*o_.failed_);
  // Woken when the writer took the queue: the room is ours even if others
  // woken with us fill it past the bound, by one frame each at most.
  o_.appendLocked(body_);
  return {};
}

void Outbox::run() {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    while (pending_.empty() && !stopping_) {
      writerIdle_ = true;
      workCv_.wait(lock);
      writerIdle_ = false;
    }
    // Reached with an empty queue only when stopping, so frames queued before the end are still
    // written.
    if (pending_.empty()) return;
    batch.swap(pending_);
    const uint64_t upto = queued_;
    // After a failure later batches are dropped unwritten, but still counted so that their waiters
    // wake.
    const bool skip = failed_.has_value();
    // Done under the lock: a cancelled awaiter needs it to leave the list, so the pointers stay
    // valid here.
    for (WriteAwaiter* w : roomWaiters_) w->slot_.Wake();
    roomWaiters_.clear();
    if (blockedThreads_ > 0) doneCv_.notify_all();
    lock.unlock();

    core::Status st = skip ? core::Status{} : w_.Write(batch);
    batch.clear();
    if (batch.capacity() > kKeptBatchCapacity) std::string().swap(batch);

    lock.lock();
    if (!st && !failed_) {
      failed_ = core::Wrap("write header", std::move(st.error()));
      // written_ still has its old value: if it is 4 and the batch held frames 5 to 7, the failure
      // starts at 5.
      failedFrom_ = written_ + 1;
    }
    written_ = upto;
    if (blockedThreads_ > 0) doneCv_.notify_all();
  }
}

}  // namespace mcp
