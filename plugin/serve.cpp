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
#include "core/task.h"
#include "mcp/conn.h"
#include "plugin/hostapi_impl.h"
#include "plugin/manifest.h"
#include "plugin/provider_types.h"

namespace plugin {
namespace {

struct toolsCallParams {
  std::string Name;
  json::Raw Arguments;
};

}  // namespace
}  // namespace plugin

template <>
struct json::Fields<plugin::toolsCallParams> {
  using R = plugin::toolsCallParams;
  static constexpr std::tuple table{
      Field{"name", &R::Name},
      Field{"arguments", &R::Arguments},
  };
};

namespace plugin {
namespace {

using Answer = core::Result<std::optional<json::Value>>;
using EventQueue = core::QueuePtr<canonical::TurnEvent>;

// The plugin's Init under a run-once guard, with its outcome kept: every
// "initialize", concurrent ones included, waits for the first Init and then
// sees the same error or success.
class runInitState {
 public:
  runInitState(Plugin& p, std::shared_ptr<hostAPIImpl> host) : p_(p), host_(std::move(host)) {}

  core::Status operator()(const core::Context& ctx) {
    std::call_once(once_, [&] {
      if (auto st = p_.Init(ctx, *host_); !st) err_ = std::move(st.error());
    });
    if (err_) return std::unexpected(*err_);
    return {};
  }

 private:
  Plugin& p_;
  std::shared_ptr<hostAPIImpl> host_;
  std::once_flag once_;
  std::optional<core::Error> err_;  // written once under once_, read after it
};

// A record as a handler result; the failure reads as the connection's own
// would if it had to encode the record itself.
template <class T>
Answer resultValue(const T& v) {
  auto value = json::ToValue(v);
  if (!value) return std::unexpected(core::WrapAs("marshal result: " + value.error().Message(), value.error()));
  return std::optional<json::Value>(std::move(*value));
}

Answer noopHandler(const core::Context&, const json::Raw&) { return std::nullopt; }

mcp::Handler makeInitializeHandler(std::shared_ptr<runInitState> runInit, std::shared_ptr<const Manifest> manifest) {
  return [runInit = std::move(runInit), manifest = std::move(manifest)](const core::Context& ctx,
                                                                       const json::Raw&) -> Answer {
    if (auto st = (*runInit)(ctx); !st) return std::unexpected(core::Wrap("plugin init", std::move(st.error())));
    // The same capabilities for every plugin, tool plugin or not.
    json::Object answer{
        {"capabilities", json::Object{{"tools", json::Object{}}}},
        {"protocolVersion", kProtocolVersion},
        {"serverInfo", json::Object{{"name", manifest->Name}, {"version", manifest->Version}}},
    };
    return std::optional<json::Value>(json::Value(std::move(answer)));
  };
}

mcp::Handler makeShutdownHandler(std::weak_ptr<mcp::Conn> conn) {
  return [conn = std::move(conn)](const core::Context&, const json::Raw&) -> Answer {
    // Closed from a task of its own so the answer goes out at once, whatever
    // closing involves.
    if (auto c = conn.lock()) core::Go([c = std::move(c)] { (void)c->Close(); });
    return std::nullopt;
  };
}

mcp::Handler makeToolsListHandler(std::shared_ptr<const Manifest> manifest) {
  return [manifest = std::move(manifest)](const core::Context&, const json::Raw&) -> Answer {
    auto tools = json::ToValue(manifest->Contracts.Tools);
    if (!tools) return std::unexpected(core::WrapAs("marshal result: " + tools.error().Message(), tools.error()));
    return std::optional<json::Value>(json::Value(json::Object{{"tools", std::move(*tools)}}));
  };
}

mcp::Handler makeToolsCallHandler(ToolPlugin& tp) {
  return [&tp](const core::Context& ctx, const json::Raw& params) -> Answer {
    toolsCallParams in;
    if (auto st = json::Unmarshal(params.text, in); !st) {
      return std::unexpected(core::Wrap("parse tools/call params", std::move(st.error())));
    }
    if (in.Name.empty()) return core::Fail("tools/call: name is required");
    auto result = tp.CallTool(ctx, in.Name, std::move(in.Arguments));
    // Unchanged, so a tool failing with a protocol error record reaches the
    // host with its own code.
    if (!result) return std::unexpected(std::move(result.error()));
    return resultValue(*result);
  };
}

// Receives and discards a queue's events until its provider closes it, so
// the provider's sends complete once nobody forwards them any more.
void drainEvents(const EventQueue& events) {
  while (events->Receive()) {
  }
}

core::Result<ProviderStreamRequest> parseStreamRequest(const json::Raw& params) {
  ProviderStreamRequest req;
  if (auto st = json::Unmarshal(params.text, req); !st) {
    return std::unexpected(core::Wrap("parse orvane/provider/stream params", std::move(st.error())));
  }
  if (req.StreamID.empty()) return core::Fail("orvane/provider/stream: stream_id is required");
  if (req.Model.empty()) return core::Fail("orvane/provider/stream: model is required");
  return req;
}

// Sends each event as one chunk, waiting for each write, so a stream's
// chunks keep their order and all precede its answer. The loop ends only
// when the provider closes the queue: cancellation is the provider's to see.
Answer forwardEvents(mcp::Conn& conn, const core::Context& ctx, const std::string& streamID, EventQueue events) {
  while (std::optional<canonical::TurnEvent> ev = events->Receive()) {
    ProviderStreamChunkParams chunk{streamID, std::move(*ev)};
    core::Status sent;
    if (auto params = json::ToValue(chunk)) {
      sent = conn.Notify(ctx, kMethodProviderStreamChunk, std::move(*params));
    } else {
      sent = std::unexpected(core::Wrap("marshal params", std::move(params.error())));
    }
    if (!sent) {
      core::Go([events = std::move(events)] { drainEvents(events); });
      return std::unexpected(core::Wrap("notify chunk", std::move(sent.error())));
    }
  }
  return std::nullopt;
}

// The decoded request is as large as the conversation, and forwarding a
// stream can take minutes: the request moves into the provider and is gone
// before the first event is forwarded, so only the stream id outlives it.
mcp::Handler makeProviderStreamHandler(std::weak_ptr<mcp::Conn> conn, ProviderPlugin& pp) {
  return [conn = std::move(conn), &pp](const core::Context& ctx, const json::Raw& params) -> Answer {
    std::string streamID;
    auto events = [&]() -> core::Result<EventQueue> {
      auto req = parseStreamRequest(params);
      if (!req) return std::unexpected(std::move(req.error()));
      streamID = std::move(req->StreamID);
      auto q = pp.Stream(ctx, req->Model, std::move(req->Request));
      if (!q) return std::unexpected(core::Wrap("provider.Stream", std::move(q.error())));
      return q;
    }();
    if (!events) return std::unexpected(std::move(events.error()));
    assert(*events != nullptr && "a provider returns a queue or an error");
    auto c = conn.lock();  // held by the task running this handler
    assert(c != nullptr);
    return forwardEvents(*c, ctx, streamID, std::move(*events));
  };
}

mcp::Handler makeProviderStreamHandlerWithAgent(std::weak_ptr<mcp::Conn> conn, ProviderPluginWithAgent& pp) {
  return [conn = std::move(conn), &pp](const core::Context& ctx, const json::Raw& params) -> Answer {
    std::string streamID;
    auto events = [&]() -> core::Result<EventQueue> {
      auto req = parseStreamRequest(params);
      if (!req) return std::unexpected(std::move(req.error()));
      streamID = std::move(req->StreamID);
      AgentContext agent{std::move(req->AgentID), std::move(req->AgentWorkspace)};
      auto q = pp.StreamWithAgent(ctx, req->Model, std::move(agent), std::move(req->Request));
      if (!q) return std::unexpected(core::Wrap("provider.StreamWithAgent", std::move(q.error())));
      return q;
    }();
    if (!events) return std::unexpected(std::move(events.error()));
    assert(*events != nullptr && "a provider returns a queue or an error");
    auto c = conn.lock();
    assert(c != nullptr);
    return forwardEvents(*c, ctx, streamID, std::move(*events));
  };
}

}  // namespace

core::Status ServeOn(const core::Context& ctx, Plugin& p, core::Reader& r, core::Writer& w) {
  std::shared_ptr<mcp::Conn> conn = mcp::NewConn(r, w, mcp::kRolePlugin);
  auto host = std::make_shared<hostAPIImpl>(conn);

  plugin::Manifest manifest = p.Manifest();
  if (auto st = manifest.Validate(); !st) return std::unexpected(core::Wrap("manifest invalid", std::move(st.error())));

  auto runInit = std::make_shared<runInitState>(p, std::move(host));
  // Handlers hold the connection weakly: they live in its registry, and a
  // strong reference would keep it alive for ever. The task running a
  // handler holds the connection meanwhile.
  std::weak_ptr<mcp::Conn> weak = conn;
  conn->Register(kMethodInitialize, makeInitializeHandler(runInit, std::make_shared<const Manifest>(manifest)));
  conn->Register(kMethodInitialized, noopHandler);
  conn->Register(kMethodShutdown, makeShutdownHandler(weak));
  conn->Register(kMethodExit, noopHandler);
  conn->Register(kMethodToolsList, makeToolsListHandler(std::make_shared<const Manifest>(manifest)));
  if (auto* tp = dynamic_cast<ToolPlugin*>(&p)) conn->Register(kMethodToolsCall, makeToolsCallHandler(*tp));
  // A plugin that is both kinds of provider is served through the agent
  // variant only.
  if (auto* ap = dynamic_cast<ProviderPluginWithAgent*>(&p)) {
    conn->Register(kMethodProviderStream, makeProviderStreamHandlerWithAgent(weak, *ap));
  } else if (auto* pp = dynamic_cast<ProviderPlugin*>(&p)) {
    conn->Register(kMethodProviderStream, makeProviderStreamHandler(weak, *pp));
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
