#include "plugin/serve.h"

#include <cassert>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "canonical/types.h"
#include "core/format.h"
#include "core/json/fields.h"
#include "core/loop.h"
#include "core/task.h"
#include "mcp/conn.h"
#include "plugin/hostapi_impl.h"
#include "plugin/manifest.h"
#include "plugin/provider_types.h"

namespace plugin {
namespace {

struct ToolsCallParams {
  std::string Name;
  json::Raw Arguments;
};

}  // namespace
}  // namespace plugin

template <>
struct json::Fields<plugin::ToolsCallParams> {
  using R = plugin::ToolsCallParams;
  static constexpr std::tuple Table{
      Field{"name", &R::Name},
      Field{"arguments", &R::Arguments},
  };
};

namespace plugin {
namespace {

using Answer = mcp::Reply;
using EventQueue = core::QueuePtr<canonical::TurnEvent>;

// Params larger than this are decoded on the blocking pool: a conversation of
// tens of megabytes takes long enough to hold up every turn on the loop.
constexpr size_t kLargeParams = size_t{1} << 20;

// The plugin's Init under a run-once guard, with its outcome kept: every
// "initialize", concurrent ones included, waits for the first Init and then
// sees the same error or success.
class RunInitState {
 public:
  RunInitState(Plugin& p, std::shared_ptr<HostAPIImpl> host) : p_(p), host_(std::move(host)) {}

  core::Status operator()(const core::Context& ctx) {
    std::call_once(once_, [&] {
      if (auto st = p_.Init(ctx, *host_); !st) err_ = std::move(st.error());
    });
    if (err_) return core::Fail(*err_);
    return {};
  }

 private:
  Plugin& p_;
  std::shared_ptr<HostAPIImpl> host_;
  std::once_flag once_;
  std::optional<core::Error> err_;  // written once under once_, read after it
};

// A record as a handler result; the failure reads as the connection's own
// would if it had to encode the record itself.
template <class T>
Answer resultValue(const T& v) {
  auto value = json::ToValue(v);
  if (!value) return core::Wrap("marshal result", value);
  return std::optional<json::Value>(std::move(*value));
}

// The record a method's params decode to, or "parse METHOD params: ...".
template <class P>
core::Result<P> decodeParams(const char* method, const json::Raw& params) {
  P p;
  if (auto st = json::Unmarshal(params.Text, p); !st) {
    return core::Wrap(core::Cat("parse ", method, " params"), st);
  }
  return p;
}

template <class P, class Fn>
core::Task<Answer> callTyped(const char* method, Fn& fn, core::Context ctx, const json::Raw& params) {
  core::Result<P> in;
  if (params.Text.size() < kLargeParams) {
    in = decodeParams<P>(method, params);
  } else {
    in = co_await core::RunBlocking([&] { return decodeParams<P>(method, params); });
  }
  if (!in) co_return core::Fail(in);
  co_return co_await fn(ctx, std::move(*in));
}

// Binds a method to fn(ctx, P) -> Task<Answer>, a task on the loop: the
// params decode to P (on the blocking pool when large), and a failure to
// decode is answered "parse METHOD params: ..." without calling fn. The
// handler a call runs is a copy that its task owns, fn with it.
template <class P, class Fn>
mcp::TaskHandler method(const char* name, Fn fn) {
  return [name, fn = std::move(fn)](const core::Context& ctx, const json::Raw& params) mutable {
    return callTyped<P>(name, fn, ctx, params);
  };
}

// The same for fn(ctx, P) -> Answer, which may block: it runs on the
// blocking pool, decoding included.
template <class P, class Fn>
mcp::Handler blockingMethod(const char* name, Fn fn) {
  return [name, fn = std::move(fn)](const core::Context& ctx, const json::Raw& params) -> Answer {
    auto in = decodeParams<P>(name, params);
    if (!in) return core::Fail(in);
    return fn(ctx, std::move(*in));
  };
}

core::Task<Answer> answerNone() { co_return std::nullopt; }

mcp::TaskHandler noopHandler() {
  return [](const core::Context&, const json::Raw&) { return answerNone(); };
}

core::Task<Answer> initialized(Plugin& p) {
  p.Initialized();
  co_return std::nullopt;
}

mcp::TaskHandler makeInitializedHandler(Plugin& p) {
  return [&p](const core::Context&, const json::Raw&) { return initialized(p); };
}

// Init may read files and take its time: it runs as a blocking handler.
mcp::Handler makeInitializeHandler(std::shared_ptr<RunInitState> runInit, std::shared_ptr<const Manifest> manifest) {
  return [runInit = std::move(runInit), manifest = std::move(manifest)](const core::Context& ctx,
                                                                       const json::Raw&) -> Answer {
    if (auto st = (*runInit)(ctx); !st) return core::Wrap("plugin init", st);
    // The same capabilities for every plugin, tool plugin or not.
    json::Object answer{
        {"capabilities", json::Object{{"tools", json::Object{}}}},
        {"protocolVersion", kProtocolVersion},
        {"serverInfo", json::Object{{"name", manifest->Name}, {"version", manifest->Version}}},
    };
    return std::optional<json::Value>(json::Value(std::move(answer)));
  };
}

core::Task<void> closeConn(std::shared_ptr<mcp::Conn> c) {
  (void)c->Close();
  co_return;
}

core::Task<Answer> shutdown(std::weak_ptr<mcp::Conn> conn) {
  // Closed from a task of its own so the answer goes out at once, whatever
  // closing involves.
  if (auto c = conn.lock()) core::Spawn(*core::Loop::Current(), closeConn(std::move(c)));
  co_return std::nullopt;
}

mcp::TaskHandler makeShutdownHandler(std::weak_ptr<mcp::Conn> conn) {
  return [conn = std::move(conn)](const core::Context&, const json::Raw&) { return shutdown(conn); };
}

core::Task<Answer> listTools(std::shared_ptr<const Manifest> manifest) {
  auto tools = json::ToValue(manifest->Contracts.Tools);
  if (!tools) co_return core::Wrap("marshal result", tools);
  co_return std::optional<json::Value>(json::Value(json::Object{{"tools", std::move(*tools)}}));
}

mcp::TaskHandler makeToolsListHandler(std::shared_ptr<const Manifest> manifest) {
  return [manifest = std::move(manifest)](const core::Context&, const json::Raw&) { return listTools(manifest); };
}

// A tool is code that is not the engine's own: it runs as a blocking handler.
mcp::Handler makeToolsCallHandler(ToolPlugin& tp) {
  return blockingMethod<ToolsCallParams>(kMethodToolsCall, [&tp](const core::Context& ctx, ToolsCallParams in) -> Answer {
    if (in.Name.empty()) return core::Fail("tools/call: name is required");
    auto result = tp.CallTool(ctx, in.Name, std::move(in.Arguments));
    // Unchanged, so a tool failing with a protocol error record reaches the
    // host with its own code.
    if (!result) return core::Fail(result);
    return resultValue(*result);
  });
}

// Receives and discards a queue's events until its provider closes it, so
// the provider's sends complete once nobody forwards them any more.
core::Task<void> drainEvents(EventQueue events) {
  for (;;) {
    std::optional<canonical::TurnEvent> ev = co_await events->AsyncReceive();
    if (!ev) break;
  }
}

// One chunk notification's frame body, built straight into one buffer that
// the stream keeps: the part before the event is the same for every chunk of
// the stream, and encoding the event is the only work per chunk.
class ChunkEncoder {
 public:
  explicit ChunkEncoder(const std::string& streamID) {
    json::Encoder e;
    e.Out().append(R"({"jsonrpc":"2.0","method":)");
    e.String(kMethodProviderStreamChunk);
    e.Out().append(R"(,"params":{"stream_id":)");
    e.String(streamID);
    e.Out().append(R"(,"event":)");
    prefix_ = e.Out().size();
    e_ = std::move(e);
  }

  core::Result<std::string_view> Encode(const canonical::TurnEvent& ev) {
    e_.Out().resize(prefix_);
    if (auto st = json::Encode(e_, ev); !st) return core::Fail(st);
    e_.Out().append("}}");
    return std::string_view(e_.Out());
  }

 private:
  json::Encoder e_;
  size_t prefix_ = 0;
};

// Sends each event as one chunk, in queue order, before the stream's answer.
// A notification is queued for the writer rather than waited for, so a turn
// runs ahead of the pipe by at most the writer's queue. The loop ends only
// when the provider closes the queue: cancellation is the provider's to see.
core::Task<Answer> forwardEvents(mcp::Conn& conn, std::string streamID, EventQueue events) {
  ChunkEncoder chunks(streamID);
  while (std::optional<canonical::TurnEvent> ev = co_await events->AsyncReceive()) {
    core::Status sent;
    if (auto body = chunks.Encode(*ev)) {
      sent = co_await conn.NotifyAsync(*body);
    } else {
      sent = core::Wrap("marshal params", body);
    }
    if (!sent) {
      core::Spawn(*core::Loop::Current(), drainEvents(std::move(events)));
      co_return core::Wrap("notify chunk", sent);
    }
  }
  co_return std::nullopt;
}

// Opens the provider's stream. The request is as large as the conversation,
// and forwarding a stream can take minutes: it moves into the provider and is
// gone before the first event is forwarded, so only the stream id outlives it.
core::Task<StreamResult> openStream(ProviderPlugin* plain, ProviderPluginWithAgent* agent, const core::Context& ctx,
                                    ProviderStreamRequest& req, std::string& streamID) {
  if (req.StreamID.empty()) co_return core::Fail("orvane/provider/stream: stream_id is required");
  if (req.Model.empty()) co_return core::Fail("orvane/provider/stream: model is required");
  streamID = std::move(req.StreamID);
  if (agent != nullptr) {
    AgentContext who{std::move(req.AgentID), std::move(req.AgentWorkspace)};
    auto q = co_await agent->StreamWithAgentAsync(ctx, std::move(req.Model), std::move(who), std::move(req.Request));
    if (!q) co_return core::Wrap("provider.StreamWithAgent", q);
    co_return q;
  }
  auto q = co_await plain->StreamAsync(ctx, std::move(req.Model), std::move(req.Request));
  if (!q) co_return core::Wrap("provider.Stream", q);
  co_return q;
}

core::Task<Answer> streamTurn(std::weak_ptr<mcp::Conn> conn, ProviderPlugin* plain, ProviderPluginWithAgent* agent,
                              core::Context ctx, ProviderStreamRequest req) {
  std::string streamID;
  StreamResult events = co_await openStream(plain, agent, ctx, req, streamID);
  if (!events) co_return core::Fail(events);
  assert(*events != nullptr && "a provider returns a queue or an error");
  auto c = conn.lock();  // held by the task serving this request
  assert(c != nullptr);
  co_return co_await forwardEvents(*c, std::move(streamID), std::move(*events));
}

mcp::TaskHandler makeProviderStreamHandler(std::weak_ptr<mcp::Conn> conn, ProviderPlugin* plain,
                                           ProviderPluginWithAgent* agent) {
  return method<ProviderStreamRequest>(
      kMethodProviderStream, [conn = std::move(conn), plain, agent](const core::Context& ctx, ProviderStreamRequest req) {
        return streamTurn(conn, plain, agent, ctx, std::move(req));
      });
}

}  // namespace

core::Status ServeOn(const core::Context& ctx, Plugin& p, core::Reader& r, core::Writer& w) {
  std::shared_ptr<mcp::Conn> conn = mcp::NewConn(r, w, mcp::kRolePlugin);
  auto host = std::make_shared<HostAPIImpl>(conn);

  plugin::Manifest manifest = p.Manifest();
  if (auto st = manifest.Validate(); !st) return core::Wrap("manifest invalid", st);

  auto runInit = std::make_shared<RunInitState>(p, std::move(host));
  // Handlers hold the connection weakly: they live in its registry, and a
  // strong reference would keep it alive for ever. The task running a
  // handler holds the connection meanwhile.
  std::weak_ptr<mcp::Conn> weak = conn;
  conn->Register(kMethodInitialize, makeInitializeHandler(runInit, std::make_shared<const Manifest>(manifest)));
  conn->RegisterTask(kMethodInitialized, makeInitializedHandler(p));
  conn->RegisterTask(kMethodShutdown, makeShutdownHandler(weak));
  conn->RegisterTask(kMethodExit, noopHandler());
  conn->RegisterTask(kMethodToolsList, makeToolsListHandler(std::make_shared<const Manifest>(manifest)));
  if (auto* tp = dynamic_cast<ToolPlugin*>(&p)) conn->Register(kMethodToolsCall, makeToolsCallHandler(*tp));
  // A plugin that is both kinds of provider is served through the agent
  // variant only.
  if (auto* ap = dynamic_cast<ProviderPluginWithAgent*>(&p)) {
    conn->RegisterTask(kMethodProviderStream, makeProviderStreamHandler(weak, nullptr, ap));
  } else if (auto* pp = dynamic_cast<ProviderPlugin*>(&p)) {
    conn->RegisterTask(kMethodProviderStream, makeProviderStreamHandler(weak, pp, nullptr));
  }
  return conn->Serve(ctx);
}

core::Status Serve(Plugin& p) {
  // Static: handler tasks may still write after Serve returns, until the
  // process ends.
  static core::FdReader in(0);
  static core::FdWriter out(1);
  return ServeOn(core::Context::Background(), p, in, out);
}

}  // namespace plugin
