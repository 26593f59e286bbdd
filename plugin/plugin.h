#pragma once
// What a plugin object is: a base plugin, a tool plugin and two kinds of
// model provider, and the host services a plugin is handed at Init. The
// server tells the kinds apart with dynamic_cast; a plugin may be several
// kinds at once, so each derives virtually from Plugin.

#include <optional>
#include <string>

#include "canonical/turn.h"
#include "canonical/types.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json/value.h"
#include "core/queue.h"
#include "core/task.h"
#include "plugin/manifest.h"
#include "plugin/provider_types.h"

namespace plugin {

// Services of the host. Neither reports a failure: a notification that
// cannot be sent (the connection closed, a value that cannot be written)
// is dropped.
class HostAPI {
 public:
  virtual ~HostAPI() = default;
  virtual void EmitNotification(const std::string& method, json::Value params) = 0;
  // Sent as "orvane/host/log"; attrs absent goes out as null.
  virtual void Log(const std::string& level, const std::string& msg, std::optional<json::Object> attrs) = 0;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Called at most once, by the first "initialize". host lives as long as
  // the connection the plugin is served on.
  virtual core::Status Init(const core::Context& ctx, HostAPI& host) = 0;
  // Called once, when serving starts.
  virtual plugin::Manifest Manifest() const = 0;
  // Called, on a loop, for each "initialized" the host sends once it has the
  // initialize answer: the moment to start work the answer must not wait
  // for. Must not block; the default does nothing.
  virtual void Initialized() {}
};

// A provider's output queue: the provider makes it, is its only sender, and
// closes it exactly once, when the turn is over or ctx is cancelled. The
// server only receives from it.
using StreamResult = core::Result<core::QueuePtr<canonical::TurnEvent>>;

// A provider opens a turn in one of two forms. Stream may block until the
// turn's stream is open. StreamAsync is what the server calls, as a task on
// the engine: by default it runs Stream on the blocking pool, and a provider
// whose opening only awaits overrides it to stay on the loop.
class ProviderPlugin : public virtual Plugin {
 public:
  virtual StreamResult Stream(const core::Context& ctx, const std::string& model, canonical::TurnRequest req) = 0;
  virtual core::Task<StreamResult> StreamAsync(core::Context ctx, std::string model, canonical::TurnRequest req);
};

class ProviderPluginWithAgent : public virtual Plugin {
 public:
  virtual StreamResult StreamWithAgent(const core::Context& ctx, const std::string& model, AgentContext agent,
                                       canonical::TurnRequest req) = 0;
  virtual core::Task<StreamResult> StreamWithAgentAsync(core::Context ctx, std::string model, AgentContext agent,
                                                        canonical::TurnRequest req);
};

class ToolPlugin : public virtual Plugin {
 public:
  // args: the call's "arguments" exactly as received, empty when absent.
  virtual core::Result<ToolResult> CallTool(const core::Context& ctx, const std::string& name, json::Raw args) = 0;
};

}  // namespace plugin
