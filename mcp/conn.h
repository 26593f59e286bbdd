#pragma once
// One end of a JSON-RPC 2.0 link over a pair of byte streams: a read loop that
// hands every request and notification to its handler on a task of its own,
// answers requests, routes responses to waiting calls, and sends
// notifications. All writes go through one lock, a whole frame at a time.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "core/json/value.h"
#include "core/queue.h"
#include "core/task.h"
#include "mcp/frame.h"
#include "mcp/id.h"

namespace mcp {

// Which side of the link this end is.
using Role = std::string;
inline constexpr char kRoleHost[] = "host";
inline constexpr char kRolePlugin[] = "plugin";

// A method handler. It gets the handler context (cancelled when the
// connection closes or its read loop ends) and the frame's params, absent when
// the frame had none. A result of nullopt is answered as "result": null; a
// failure carrying an Error record (AsError) is answered with that record.
using Handler =
    std::function<core::Result<std::optional<json::Value>>(const core::Context& ctx, const json::Raw& params)>;

// What Close closes besides marking the connection closed.
using Closer = std::function<core::Status()>;

class Conn;
std::shared_ptr<Conn> NewConn(core::Reader& r, core::Writer& w, Role role);
std::shared_ptr<Conn> newConn(core::Reader& r, core::Writer& w, Role role, Closer rwc);

// Shared, because request and notification tasks keep it alive: they may
// still be running, and still answering, after Serve has returned.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Enters h under method, replacing an earlier handler; allowed while Serve
  // runs.
  void Register(std::string method, Handler h);
  // Handlers of notifications that must run on the read loop itself, in
  // frame order; the next frame is read only when one returns.
  void RegisterSync(std::string method, Handler h);

  // The read loop, on the calling task, until the input ends (no error) or a
  // frame cannot be read ("read frame: %w"). On return the handler context is
  // cancelled and the connection closed; handler tasks carry on.
  core::Status Serve(const core::Context& ctx);

  // Sends one notification; params nullopt leaves out "params". ctx is not
  // consulted: a write under the lock is never abandoned halfway.
  core::Status Notify(const core::Context& ctx, std::string_view method, std::optional<json::Value> params);

  // Sends a request and waits for its response, ctx's cancellation or the
  // close of the connection. A response carrying "error" fails with that
  // record (AsError); otherwise the response frame is returned.
  core::Result<Frame> Call(const core::Context& ctx, std::string_view method, std::optional<json::Value> params);

  // Marks the connection closed and closes the closer, if any, on every call.
  core::Status Close();

  // Waits until every request and notification task started so far has ended.
  void WaitInflightHandlers();

 private:
  friend std::shared_ptr<Conn> newConn(core::Reader& r, core::Writer& w, Role role, Closer rwc);
  Conn(core::Reader& r, core::Writer& w, Role role, Closer rwc);

  using FrameRef = std::shared_ptr<const Frame>;

  core::Status writeFrame(Frame f);
  void routeResponse(Frame f);
  void serveRequest(const core::Context& ctx, const Frame& f);
  void serveNotification(const core::Context& ctx, const Frame& f);
  std::optional<Handler> lookupHandler(const std::string& method);
  std::optional<Handler> lookupSyncHandler(const std::string& method);
  void dropPending(int64_t id);
  void watch(const core::Context& handlerCtx, core::Event& armed);
  void closeOnce();
  bool isClosed() const;

  std::unique_ptr<core::BufferedReader> ownedReader;  // set when r had to be wrapped
  core::BufferedReader* r;
  core::Writer& w;
  const Role role;
  const std::unique_ptr<idAllocator> ids;

  std::mutex writeMu;  // held for the whole of each frame written to w

  // Both registries take registryMu only for one store or one lookup, never
  // while a handler runs.
  std::mutex registryMu;
  std::unordered_map<std::string, Handler> handlers;
  std::unordered_map<std::string, Handler> syncHandlers;

  std::mutex pendingMu;  // guards pending
  std::map<int64_t, core::QueuePtr<FrameRef>> pending;

  // The one-shot closed signal. A context, so that waits can watch it and its
  // setting reaches the handler context at once; only closeOnce cancels it.
  const core::Context closed;
  std::mutex closeMu;  // serialises closeOnce
  const Closer rwc;

  core::WaitGroup handlerWG;
};

}  // namespace mcp
