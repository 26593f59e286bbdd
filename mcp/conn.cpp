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
  if (auto n = parseInt64(raw.Text)) return *n;
  std::string text;
  if (raw.Text.front() == '"' && json::Unmarshal(raw.Text, text)) {
    if (auto n = parseInt64(text)) return *n;
  }
  return core::Fail(core::Cat("non-int id: ", raw.Text));
}

}  // namespace

std::shared_ptr<Conn> NewConn(core::Reader& r, core::Writer& w, Role role, Closer rwc) {
  return std::shared_ptr<Conn>(new Conn(r, w, std::move(role), std::move(rwc)));
}

std::string NotificationBody(std::string_view method, std::string_view params) {
  json::Encoder e;
  e.Out().reserve(params.size() + method.size() + 48);
  e.Out().append(R"({"jsonrpc":"2.0","method":)");
  e.String(method);
  if (!params.empty()) {
    e.Out().append(R"(,"params":)");
    e.Out().append(params);
  }
  e.Char('}');
  return e.Take();
}

Conn::Conn(core::Reader& in, core::Writer& w, Role side, Closer closer)
    : in_(nullptr),
      role_(std::move(side)),
      ids_(newIDAllocator(role_)),
      closed_(core::Context::WithCancel(core::Context::Background())),
      rwc_(std::move(closer)),
      out_(w) {
  // Reuse a large enough buffered reader as it is: bytes it has already read
  // ahead belong to the next frame and must not be lost.
  auto* buffered = dynamic_cast<core::BufferedReader*>(&in);
  if (buffered != nullptr && buffered->BufferSize() >= kReadBufferSize) {
    in_ = buffered;
  } else {
    ownedReader_ = std::make_unique<core::BufferedReader>(in, kReadBufferSize);
    in_ = ownedReader_.get();
  }
}

void Conn::Register(std::string method, Handler h) {
  std::lock_guard lock(registryMu_);
  handlers_.insert_or_assign(std::move(method), AnyHandler(std::move(h)));
}

void Conn::RegisterTask(std::string method, TaskHandler h) {
  std::lock_guard lock(registryMu_);
  handlers_.insert_or_assign(std::move(method), AnyHandler(std::move(h)));
}

void Conn::RegisterSync(std::string method, Handler h) {
  std::lock_guard lock(registryMu_);
  syncHandlers_.insert_or_assign(std::move(method), std::move(h));
}

std::optional<Conn::AnyHandler> Conn::lookupHandler(const std::string& method) {
  std::lock_guard lock(registryMu_);
  auto it = handlers_.find(method);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

std::optional<Handler> Conn::lookupSyncHandler(const std::string& method) {
  std::lock_guard lock(registryMu_);
  auto it = syncHandlers_.find(method);
  if (it == syncHandlers_.end()) return std::nullopt;
  return it->second;
}

core::Status Conn::Serve(const core::Context& ctx) {
  const core::Context handlerCtx = core::Context::WithCancel(ctx);
  // A Close reaches the handler context before Close returns, so a request
  // read after it is served with a context already cancelled.
  std::stop_callback onClose(closed_.Token(), [&handlerCtx] { handlerCtx.Cancel(); });
  ScopeExit exitSteps{[&] {
    handlerCtx.Cancel();
    closeOnce();
  }};

  for (;;) {
    auto f = ReadFrame(*in_);
    if (!f) {
      if (f.error().Is(core::Kind::EndOfInput)) return {};
      return core::Wrap("read frame", f);
    }
    if (IsResponse(*f)) {
      routeResponse(std::move(*f));
      continue;
    }
    if (IsRequest(*f)) {
      dispatch(handlerCtx, std::move(*f), true);
      continue;
    }
    if (IsNotification(*f)) {
      if (auto h = lookupSyncHandler(f->Method)) {
        (void)(*h)(handlerCtx, f->Params);
        continue;
      }
      dispatch(handlerCtx, std::move(*f), false);
      continue;
    }
    // A frame without an id cannot be answered; one with an id is told why.
    if (f->ID.Present()) (void)writeFrame(errorResponse(f->ID, kInvalidRequest, "malformed frame", {}));
  }
}

// Each request and notification becomes a task of its own on the next loop.
// When the engine cannot run one (the system refused every thread), a
// request is still answered, from here, with the reason.
void Conn::dispatch(const core::Context& ctx, Frame f, bool request) {
  auto loop = core::Runtime::Get().Next();
  if (!loop) {
    if (request) (void)writeFrame(errorResponse(f.ID, kInternalError, loop.error().Message(), {}));
    return;
  }
  handlerWG_.Add();
  (*loop)->Enter();
  // Taken here, where the caller's reference still holds the connection: a
  // task may first run after Serve has returned and that reference is gone.
  std::shared_ptr<Conn> self = shared_from_this();
  core::Spawn(**loop, request ? serveRequest(std::move(self), ctx, std::move(f))
                              : serveNotification(std::move(self), ctx, std::move(f)));
}

core::Task<Reply> Conn::runHandler(AnyHandler h, const core::Context& ctx, const json::Raw& params) {
  if (auto* task = std::get_if<TaskHandler>(&h)) co_return co_await (*task)(ctx, params);
  Handler& blocking = std::get<Handler>(h);
  co_return co_await core::RunBlocking([&] { return blocking(ctx, params); });
}

// self holds the connection for the whole task: it must outlive its answer.
core::Task<void> Conn::serveRequest([[maybe_unused]] std::shared_ptr<Conn> self, core::Context ctx, Frame f) {
  ScopeExit done{[&] {
    core::Loop::Current()->Leave();
    handlerWG_.Done();
  }};
  auto h = lookupHandler(f.Method);
  Frame resp;
  if (!h) {
    resp = errorResponse(f.ID, kMethodNotFound, core::Cat("method not found: ", core::Quote(f.Method)), {});
  } else {
    Reply result = co_await runHandler(std::move(*h), ctx, f.Params);
    if (!result) {
      if (const Error* rec = result.error().Find<Error>()) {
        resp.JSONRPC = "2.0";
        resp.ID = f.ID;
        resp.Error = *rec;
      } else {
        resp = errorResponse(f.ID, kInternalError, result.error().Message(), {});
      }
    } else {
      // Nothing is still an answer: a response must carry "result" or "error".
      json::Raw value("null");
      bool ok = true;
      if (*result) {
        auto text = json::Marshal(**result);
        if (!text) {
          resp = errorResponse(f.ID, kInternalError, core::Cat("marshal result: ", text.error().Message()), {});
          ok = false;
        } else {
          value = json::Raw::FromEncoder(std::move(*text));
        }
      }
      if (ok) {
        resp.JSONRPC = "2.0";
        resp.ID = f.ID;
        resp.Result = std::move(value);
      }
    }
  }
  // The frame is no longer needed once answered; a large one goes now.
  f = Frame{};
  if (resp.JSONRPC.empty()) resp.JSONRPC = "2.0";
  auto body = json::Marshal(resp);
  if (!body) co_return;
  // Answers are written even after a close: only notifications stop then.
  (void)co_await out_.Write(*body, nullptr);
}

core::Task<void> Conn::serveNotification([[maybe_unused]] std::shared_ptr<Conn> self, core::Context ctx, Frame f) {
  ScopeExit done{[&] {
    core::Loop::Current()->Leave();
    handlerWG_.Done();
  }};
  auto h = lookupHandler(f.Method);
  if (!h) co_return;
  (void)co_await runHandler(std::move(*h), ctx, f.Params);
}

void Conn::routeResponse(Frame f) {
  auto id = parseIntID(f.ID);
  if (!id) return;
  core::QueuePtr<FrameRef> q;
  {
    std::lock_guard lock(pendingMu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;
    q = std::move(it->second);
    pending_.erase(it);
  }
  // The queue has room for exactly this one frame, so the offer never waits.
  q->TrySend(std::make_shared<const Frame>(std::move(f)));
}

void Conn::dropPending(int64_t id) {
  std::lock_guard lock(pendingMu_);
  pending_.erase(id);
}

core::Status Conn::Notify(const core::Context&, std::string_view method, std::optional<json::Value> params) {
  if (isClosed()) return core::Fail("conn closed");
  std::string text;
  if (params) {
    auto encoded = json::Marshal(*params);
    if (!encoded) return core::Wrap("marshal params", encoded);
    text = std::move(*encoded);
  }
  return out_.WriteAndWait(NotificationBody(method, text));
}

core::Result<Frame> Conn::Call(const core::Context& ctx, std::string_view method, std::optional<json::Value> params) {
  if (isClosed()) return core::Fail("conn closed");
  Frame req;
  req.JSONRPC = "2.0";
  req.Method = std::string(method);
  if (params) {
    auto text = json::Marshal(*params);
    if (!text) return core::Wrap("marshal params", text);
    req.Params = json::Raw::FromEncoder(std::move(*text));
  }
  const int64_t id = ids_->next();
  req.ID = json::Raw(std::to_string(id));

  // Entered before the write: the answer may arrive before the write returns.
  auto q = core::MakeQueue<FrameRef>(1);
  {
    std::lock_guard lock(pendingMu_);
    pending_.emplace(id, q);
  }
  if (auto st = writeFrame(std::move(req)); !st) {
    dropPending(id);
    return core::Fail(st);
  }

  const core::Context waitCtx = core::Context::WithCancel(ctx);
  std::optional<FrameRef> resp;
  {
    std::stop_callback onClose(closed_.Token(), [&waitCtx] { waitCtx.Cancel(core::Error("conn closed")); });
    resp = q->Receive(waitCtx);
  }
  if (!resp) {
    // routeResponse only removes the entries it answers.
    dropPending(id);
    return core::Fail(waitCtx.Reason());
  }
  const Frame& f = **resp;
  if (f.Error) return core::Fail(AsError(*f.Error));
  return f;
}

core::Status Conn::writeFrame(Frame f) {
  if (f.JSONRPC.empty()) f.JSONRPC = "2.0";
  auto body = json::Marshal(f);
  if (!body) return core::Wrap("marshal", body);
  return out_.WriteAndWait(*body);
}

core::Status Conn::Close() {
  closeOnce();
  if (rwc_) return rwc_();
  return {};
}

void Conn::closeOnce() {
  std::lock_guard lock(closeMu_);
  closed_.Cancel();
}

bool Conn::isClosed() const { return closed_.Done(); }

void Conn::WaitInflightHandlers() {
  handlerWG_.Wait();
  // Their answers are queued by now; an owner waiting for the handlers
  // wants to see what they wrote.
  out_.Flush();
}

}  // namespace mcp
