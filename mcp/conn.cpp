#include "mcp/conn.h"

#include <stop_token>
#include <utility>

#include "core/format.h"
#include "core/json/fields.h"

namespace mcp {
namespace {

constexpr size_t kReadBufferSize = 4096;

constexpr int64_t kInvalidRequest = -32600;
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInternalError = -32603;

template <class F>
struct ScopeExit {
  F fn;
  ~ScopeExit() { fn(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

Frame errorResponse(json::Raw id, int64_t code, std::string msg, json::Raw data) {
  Frame f;
  f.JSONRPC = "2.0";
  f.ID = std::move(id);
  f.Error = Error{code, std::move(msg), std::move(data)};
  return f;
}

// Our own calls carry numeric ids, but the other side may echo one as text,
// so 7 and "7" name the same call.
core::Result<int64_t> parseIntID(const json::Raw& raw) {
  if (!raw.Present()) return core::Fail("empty id");
  if (auto n = parseInt64(raw.text)) return *n;
  std::string text;
  if (raw.text.front() == '"' && json::Unmarshal(raw.text, text)) {
    if (auto n = parseInt64(text)) return *n;
  }
  return core::Fail(core::Cat("non-int id: ", raw.text));
}

}  // namespace

std::shared_ptr<Conn> NewConn(core::Reader& r, core::Writer& w, Role role) {
  return newConn(r, w, std::move(role), nullptr);
}

std::shared_ptr<Conn> newConn(core::Reader& r, core::Writer& w, Role role, Closer rwc) {
  return std::shared_ptr<Conn>(new Conn(r, w, std::move(role), std::move(rwc)));
}

Conn::Conn(core::Reader& in, core::Writer& out, Role side, Closer closer)
    : r(nullptr),
      w(out),
      role(std::move(side)),
      ids(newIDAllocator(role)),
      closed(core::Context::WithCancel(core::Context::Background())),
      rwc(std::move(closer)) {
  // Reuse a large enough buffered reader as it is: bytes it has already read
  // ahead belong to the next frame and must not be lost.
  auto* buffered = dynamic_cast<core::BufferedReader*>(&in);
  if (buffered != nullptr && buffered->BufferSize() >= kReadBufferSize) {
    r = buffered;
  } else {
    ownedReader = std::make_unique<core::BufferedReader>(in, kReadBufferSize);
    r = ownedReader.get();
  }
}

void Conn::Register(std::string method, Handler h) {
  std::lock_guard lock(registryMu);
  handlers.insert_or_assign(std::move(method), std::move(h));
}

void Conn::RegisterSync(std::string method, Handler h) {
  std::lock_guard lock(registryMu);
  syncHandlers.insert_or_assign(std::move(method), std::move(h));
}

std::optional<Handler> Conn::lookupHandler(const std::string& method) {
  std::lock_guard lock(registryMu);
  auto it = handlers.find(method);
  if (it == handlers.end()) return std::nullopt;
  return it->second;
}

std::optional<Handler> Conn::lookupSyncHandler(const std::string& method) {
  std::lock_guard lock(registryMu);
  auto it = syncHandlers.find(method);
  if (it == syncHandlers.end()) return std::nullopt;
  return it->second;
}

core::Status Conn::Serve(const core::Context& ctx) {
  const core::Context handlerCtx = core::Context::WithCancel(ctx);
  auto armed = std::make_shared<core::Event>();
  auto watcherDone = std::make_shared<core::Event>();
  core::Go([self = shared_from_this(), handlerCtx, armed, watcherDone] {
    self->watch(handlerCtx, *armed);
    watcherDone->Set();
  });
  // Once armed, a Close reaches the handler context before Close returns, so
  // a request read after it is served with a context already cancelled.
  armed->Wait();
  ScopeExit exitSteps{[&] {
    handlerCtx.Cancel();
    closeOnce();
    watcherDone->Wait();
  }};

  for (;;) {
    auto f = ReadFrame(*r);
    if (!f) {
      if (f.error().Is(core::Kind::EndOfInput)) return {};
      return std::unexpected(core::Wrap("read frame", std::move(f.error())));
    }
    if (IsResponse(*f)) {
      routeResponse(std::move(*f));
      continue;
    }
    if (IsRequest(*f)) {
      handlerWG.Add();
      core::Go([self = shared_from_this(), handlerCtx, frame = std::move(*f)] {
        ScopeExit done{[&] { self->handlerWG.Done(); }};
        self->serveRequest(handlerCtx, frame);
      });
      continue;
    }
    if (IsNotification(*f)) {
      if (auto h = lookupSyncHandler(f->Method)) {
        (void)(*h)(handlerCtx, f->Params);
        continue;
      }
      handlerWG.Add();
      core::Go([self = shared_from_this(), handlerCtx, frame = std::move(*f)] {
        ScopeExit done{[&] { self->handlerWG.Done(); }};
        self->serveNotification(handlerCtx, frame);
      });
      continue;
    }
    // A frame without an id cannot be answered; one with an id is told why.
    if (f->ID.Present()) (void)writeFrame(errorResponse(f->ID, kInvalidRequest, "malformed frame", {}));
  }
}

// Ends when the handler context is cancelled: by ctx (its parent), by the
// close (the callback below) or by Serve's exit steps.
void Conn::watch(const core::Context& handlerCtx, core::Event& armed) {
  std::stop_callback onClose(closed.Token(), [&handlerCtx] { handlerCtx.Cancel(); });
  armed.Set();
  handlerCtx.Wait();
}

void Conn::serveRequest(const core::Context& ctx, const Frame& f) {
  auto h = lookupHandler(f.Method);
  if (!h) {
    (void)writeFrame(errorResponse(f.ID, kMethodNotFound, core::Cat("method not found: ", core::Quote(f.Method)), {}));
    return;
  }
  auto result = (*h)(ctx, f.Params);
  if (!result) {
    if (const Error* rec = result.error().Find<Error>()) {
      Frame resp;
      resp.JSONRPC = "2.0";
      resp.ID = f.ID;
      resp.Error = *rec;
      (void)writeFrame(std::move(resp));
      return;
    }
    (void)writeFrame(errorResponse(f.ID, kInternalError, result.error().Message(), {}));
    return;
  }
  // Nothing is still an answer: a response must carry "result" or "error".
  json::Raw value("null");
  if (*result) {
    auto text = json::Marshal(**result);
    if (!text) {
      (void)writeFrame(
          errorResponse(f.ID, kInternalError, core::Cat("marshal result: ", text.error().Message()), {}));
      return;
    }
    value = json::Raw::FromEncoder(std::move(*text));
  }
  Frame resp;
  resp.JSONRPC = "2.0";
  resp.ID = f.ID;
  resp.Result = std::move(value);
  (void)writeFrame(std::move(resp));
}

void Conn::serveNotification(const core::Context& ctx, const Frame& f) {
  auto h = lookupHandler(f.Method);
  if (!h) return;
  (void)(*h)(ctx, f.Params);
}

void Conn::routeResponse(Frame f) {
  auto id = parseIntID(f.ID);
  if (!id) return;
  core::QueuePtr<FrameRef> q;
  {
    std::lock_guard lock(pendingMu);
    auto it = pending.find(*id);
    if (it == pending.end()) return;
    q = std::move(it->second);
    pending.erase(it);
  }
  // The queue has room for exactly this one frame, so the offer never waits.
  q->TrySend(std::make_shared<const Frame>(std::move(f)));
}

void Conn::dropPending(int64_t id) {
  std::lock_guard lock(pendingMu);
  pending.erase(id);
}

core::Status Conn::Notify(const core::Context&, std::string_view method, std::optional<json::Value> params) {
  if (isClosed()) return core::Fail("conn closed");
  Frame f;
  f.JSONRPC = "2.0";
  f.Method = std::string(method);
  if (params) {
    auto text = json::Marshal(*params);
    if (!text) return std::unexpected(core::Wrap("marshal params", std::move(text.error())));
    f.Params = json::Raw::FromEncoder(std::move(*text));
  }
  return writeFrame(std::move(f));
}

core::Result<Frame> Conn::Call(const core::Context& ctx, std::string_view method, std::optional<json::Value> params) {
  if (isClosed()) return core::Fail("conn closed");
  Frame req;
  req.JSONRPC = "2.0";
  req.Method = std::string(method);
  if (params) {
    auto text = json::Marshal(*params);
    if (!text) return std::unexpected(core::Wrap("marshal params", std::move(text.error())));
    req.Params = json::Raw::FromEncoder(std::move(*text));
  }
  const int64_t id = ids->next();
  req.ID = json::Raw(std::to_string(id));

  // Entered before the write: the answer may arrive before the write returns.
  auto q = core::MakeQueue<FrameRef>(1);
  {
    std::lock_guard lock(pendingMu);
    pending.emplace(id, q);
  }
  if (auto st = writeFrame(std::move(req)); !st) {
    dropPending(id);
    return std::unexpected(std::move(st.error()));
  }

  const core::Context waitCtx = core::Context::WithCancel(ctx);
  std::optional<FrameRef> resp;
  {
    std::stop_callback onClose(closed.Token(), [&waitCtx] { waitCtx.Cancel(core::Error("conn closed")); });
    resp = q->Receive(waitCtx);
  }
  if (!resp) {
    // routeResponse only removes the entries it answers.
    dropPending(id);
    return std::unexpected(waitCtx.Err().value_or(core::CanceledError()));
  }
  const Frame& f = **resp;
  if (f.Error) return std::unexpected(AsError(*f.Error));
  return f;
}

// The frame is encoded before the lock is taken and written in one call:
// with many turns streaming at once, encoding under the lock serialised them
// all and the extra system call per frame doubled the time the lock is held.
// Frames stay whole on the wire, which is what the lock is for.
core::Status Conn::writeFrame(Frame f) {
  auto wire = EncodeFrame(std::move(f));
  if (!wire) return std::unexpected(std::move(wire.error()));
  std::lock_guard lock(writeMu);
  if (auto st = w.Write(*wire); !st) return std::unexpected(core::Wrap("write header", std::move(st.error())));
  return {};
}

core::Status Conn::Close() {
  closeOnce();
  if (rwc) return rwc();
  return {};
}

void Conn::closeOnce() {
  std::lock_guard lock(closeMu);
  closed.Cancel();
}

bool Conn::isClosed() const { return closed.Done(); }

void Conn::WaitInflightHandlers() { handlerWG.Wait(); }

}  // namespace mcp
