#pragma once
// The host's side of one turn: start the plugin, shake hands, send one
// stream request, show its chunks, then shut the plugin down in order.

#include <string>

#include "core/context.h"
#include "core/json/value.h"
#include "tools/orvane-turn/render.h"

namespace turncli {

// Exit statuses of the program.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// Runs one turn with the plugin at path; streamID is the one in the params.
// Cancelling interrupt aborts the turn and shuts the plugin down; cancelling
// kill ends the plugin at once. Returns the program's exit status.
int RunTurn(const std::string& plugin, const std::string& streamID, const json::Value& streamParams, Renderer& r,
            const core::Context& interrupt, const core::Context& kill);

}  // namespace turncli
