/*
 * Gives both kinds of provider a default asynchronous opening, by running the blocking one on the
 * pool.
 */
#include "plugin/plugin.h"

#include "core/loop.h"

namespace plugin {

core::Task<StreamResult> ProviderPlugin::StreamAsync(core::Context ctx, std::string model,
                                                     canonical::TurnRequest req) {
  // Capturing by reference works because the parameters are held by value in this coroutine's
  // frame, suspended here until the result is back.
  co_return co_await core::RunBlocking([&] { return Stream(ctx, model, std::move(req)); });
}

core::Task<StreamResult> ProviderPluginWithAgent::StreamWithAgentAsync(core::Context ctx, std::string model,
                                                                       AgentContext agent,
                                                                       canonical::TurnRequest req) {
  co_return co_await core::RunBlocking(
      [&] { return StreamWithAgent(ctx, model, std::move(agent), std::move(req)); });
}

}  // namespace plugin
