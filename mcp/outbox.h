#pragma once
// The connection's output: whole frames, queued by any task or thread, and
// written by one writer thread in as few write calls as it can (everything
// queued while the last write ran goes out in the next). Hundreds of turns
// then never queue on a lock per frame, and a loop never blocks on a slow
// host: its tasks wait for room instead.

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "core/loop.h"

namespace mcp {

// Queued bytes beyond which a writer of a frame waits: the back-pressure of a
// host that reads slowly, with memory bounded. Large enough that a write call
// carries hundreds of chunks.
inline constexpr size_t kMaxQueuedOutput = size_t{256} << 10;

class Outbox {
 public:
  explicit Outbox(core::Writer& w);
  // Writes what is queued, then ends the writer.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Frames the body ("Content-Length: %d\r\n\r\n" and the body), queues it
  // and waits, blocking the thread, until it is written: the write's own
  // outcome, "write header: %w" on failure.
  core::Status WriteAndWait(std::string_view body);

  // Waits, blocking the thread, until every frame queued before the call has
  // been written (or has failed).
  void Flush();

  // co_await out.Write(body, closed): queues the frame once there is room,
  // without waiting for the write itself. A write that failed earlier fails
  // every later frame with that error (the stream is broken: nothing after a
  // partial frame can be read). When closed is given, a wait for room ends
  // with "conn closed" once it is cancelled.
  class WriteAwaiter {
   public:
    WriteAwaiter(Outbox& o, std::string_view body, const core::Context* closed)
        : o_(o), body_(body), closed_(closed) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h);
    core::Status await_resume();

   private:
    friend class Outbox;
    Outbox& o_;
    std::string_view body_;
    const core::Context* closed_;
    core::WaitSlot slot_;
    bool parked_ = false;
    std::optional<core::Status> result_;
  };
  WriteAwaiter Write(std::string_view body, const core::Context* closed) { return WriteAwaiter(*this, body, closed); }

 private:
  void run();
  void appendLocked(std::string_view body);
  core::Status writeDirect(std::string_view body);

  core::Writer& w_;
  // Without a writer thread (the system refused one) callers write in turn
  // under this lock, as a connection without batching would.
  std::mutex directMu_;
  bool threaded_ = false;

  std::mutex mu_;  // guards everything below
  std::condition_variable workCv_;  // the writer waits for frames
  std::condition_variable doneCv_;  // threads wait for their frame's write, or for room
  std::string pending_;
  uint64_t queued_ = 0;   // frames queued so far
  uint64_t written_ = 0;  // frames whose write has ended, in order
  std::optional<core::Error> failed_;
  uint64_t failedFrom_ = 0;  // the first frame the failure took
  std::vector<WriteAwaiter*> roomWaiters_;
  int blockedThreads_ = 0;
  bool writerIdle_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace mcp
