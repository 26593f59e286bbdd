#pragma once
// One end of a JSON-RPC 2.0 link over a pair of byte streams: a read loop that
// hands every request and notification to its handler on a task of its own,
// answers requests, routes responses to waiting calls, and sends
// notifications. Frames go out whole through one writer, in order per sender.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "core/json/value.h"
#include "core/loop.h"
#include "core/queue.h"
#include "core/task.h"
#include "mcp/frame.h"
#include "mcp/id.h"
#include "mcp/outbox.h"

namespace mcp {

// Which side of the link this end is.
using Role = std::string;
inline constexpr char kRoleHost[] = "host";
inline constexpr char kRolePlugin[] = "plugin";

// What a handler answers: a result of nullopt is answered as "result": null;
// a failure carrying an Error record (AsError) is answered with that record.
using Reply = core::Result<std::optional<json::Value>>;

// A method handler that may block. It gets the handler context (cancelled
// when the connection closes or its read loop ends) and the frame's params,
// absent when the frame had none. It runs on the blocking pool, so however
// long it takes, the loops and the read loop go on.
using Handler = std::function<Reply(const core::Context& ctx, const json::Raw& params)>;

// A handler that runs as a task on a loop: it must never block, only await.
// params stays valid until the task ends.
using TaskHandler = std::function<core::Task<Reply>(const core::Context& ctx, const json::Raw& params)>;

// What Close closes besides marking the connection closed.
using Closer = std::function<core::Status()>;

class Conn;
// rwc, when given, is what Close closes besides marking the connection closed.
std::shared_ptr<Conn> NewConn(core::Reader& r, core::Writer& w, Role role, Closer rwc = nullptr);

// The body of a notification frame whose params are already JSON text from
// this process's writer (empty: no "params").
std::string NotificationBody(std::string_view method, std::string_view params);

// Shared, because request and notification tasks keep it alive: they may
// still be running, and still answering, after Serve has returned.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Enters h under method, replacing an earlier handler; allowed while Serve
  // runs.
  void Register(std::string method, Handler h);
  void RegisterTask(std::string method, TaskHandler h);
  // Handlers of notifications that must run on the read loop itself, in
  // frame order; the next frame is read only when one returns.
  void RegisterSync(std::string method, Handler h);

  // The read loop, on the calling thread, until the input ends (no error) or
  // a frame cannot be read ("read frame: %w"). On return the handler context
  // is cancelled and the connection closed; handler tasks carry on.
  core::Status Serve(const core::Context& ctx);

  // Sends one notification and waits, blocking the thread, for its write;
  // params nullopt leaves out "params". ctx is not consulted: a frame once
  // queued is never abandoned halfway.
  core::Status Notify(const core::Context& ctx, std::string_view method, std::optional<json::Value> params);

  // co_await conn.NotifyAsync(body): a task's notification, the frame body
  // already encoded (NotificationBody). It waits for room, not for the write;
  // it fails with "conn closed" once the connection is closed (a wait for
  // room included) and with the write failure once one has happened.
  class NotifyAwaiter {
   public:
    NotifyAwaiter(Conn& c, std::string_view body) : closed_(c.isClosed()), write_(c.out_.Write(body, &c.closed_)) {}
    bool await_ready() const noexcept { return closed_; }
    bool await_suspend(std::coroutine_handle<> h) { return write_.await_suspend(h); }
    core::Status await_resume() {
      if (closed_) return core::Fail("conn closed");
      return write_.await_resume();
    }

   private:
    bool closed_;
    Outbox::WriteAwaiter write_;
  };
  NotifyAwaiter NotifyAsync(std::string_view body) { return NotifyAwaiter(*this, body); }

  // Sends a request and waits, blocking the thread, for its response, ctx's
  // cancellation or the close of the connection. A response carrying
  // "error" fails with that record (AsError); otherwise the response frame is
  // returned.
  core::Result<Frame> Call(const core::Context& ctx, std::string_view method, std::optional<json::Value> params);

  // Marks the connection closed and closes the closer, if any, on every call.
  core::Status Close();

  // Waits until every request and notification task started so far has ended.
  void WaitInflightHandlers();

 private:
  friend std::shared_ptr<Conn> NewConn(core::Reader& r, core::Writer& w, Role role, Closer rwc);
  Conn(core::Reader& r, core::Writer& w, Role role, Closer rwc);

  using FrameRef = std::shared_ptr<const Frame>;
  using AnyHandler = std::variant<Handler, TaskHandler>;

  // A frame written by the read loop or a thread: waits for the write.
  core::Status writeFrame(Frame f);
  void routeResponse(Frame f);
  core::Task<void> serveRequest(std::shared_ptr<Conn> self, core::Context ctx, Frame f);
  core::Task<void> serveNotification(std::shared_ptr<Conn> self, core::Context ctx, Frame f);
  core::Task<Reply> runHandler(AnyHandler h, const core::Context& ctx, const json::Raw& params);
  void dispatch(const core::Context& ctx, Frame f, bool request);
  std::optional<AnyHandler> lookupHandler(const std::string& method);
  std::optional<Handler> lookupSyncHandler(const std::string& method);
  void dropPending(int64_t id);
  void closeOnce();
  bool isClosed() const;

  std::unique_ptr<core::BufferedReader> ownedReader_;  // set when in_ had to be wrapped
  core::BufferedReader* in_;
  const Role role_;
  const std::unique_ptr<IdAllocator> ids_;

  // Both registries take registryMu_ only for one store or one lookup, never
  // while a handler runs.
  std::mutex registryMu_;
  std::unordered_map<std::string, AnyHandler> handlers_;
  std::unordered_map<std::string, Handler> syncHandlers_;

  std::mutex pendingMu_;  // guards pending_
  std::map<int64_t, core::QueuePtr<FrameRef>> pending_;

  // The one-shot closed signal. A context, so that waits can watch it and its
  // setting reaches the handler context at once; only closeOnce cancels it.
  const core::Context closed_;
  std::mutex closeMu_;  // serialises closeOnce
  const Closer rwc_;

  core::WaitGroup handlerWG_;

  // Last: the writer thread ends, after writing what is queued, before the
  // rest of the connection goes.
  Outbox out_;
};

}  // namespace mcp
