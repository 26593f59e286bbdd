#pragma once
// The records of the host's provider and tool methods: the stream request
// and its chunk notifications, the tool call's answer, and the agent a turn
// runs for.

#include <string>
#include <tuple>

#include "canonical/turn.h"
#include "canonical/types.h"
#include "core/json/fields.h"

namespace plugin {

// The params of "orvane/provider/stream".
struct ProviderStreamRequest {
  std::string StreamID;  // required
  std::string Model;     // required
  canonical::TurnRequest Request;
  std::string AgentID;
  std::string AgentWorkspace;
};

// The params of "orvane/provider/stream/chunk": one event of a stream.
struct ProviderStreamChunkParams {
  std::string StreamID;
  canonical::TurnEvent Event;
};

struct ContentBlock {
  std::string Type;
  std::string Text;
};

// The answer of "tools/call".
struct ToolResult {
  json::List<ContentBlock> Content;
  bool IsError = false;
};

// Filled from the stream request's agent members; never read or written as
// JSON.
struct AgentContext {
  std::string AgentID;
  std::string Workspace;
};

}  // namespace plugin

template <>
struct json::Fields<plugin::ProviderStreamRequest> {
  using R = plugin::ProviderStreamRequest;
  static constexpr std::tuple Table{
      Field{"stream_id", &R::StreamID},
      Field{"model", &R::Model},
      Field{"request", &R::Request},
      Field{"agent_id", &R::AgentID, OmitEmpty},
      Field{"agent_workspace", &R::AgentWorkspace, OmitEmpty},
  };
};

template <>
struct json::Fields<plugin::ProviderStreamChunkParams> {
  using R = plugin::ProviderStreamChunkParams;
  static constexpr std::tuple Table{
      Field{"stream_id", &R::StreamID},
      Field{"event", &R::Event},
  };
};

template <>
struct json::Fields<plugin::ContentBlock> {
  using R = plugin::ContentBlock;
  static constexpr std::tuple Table{
      Field{"type", &R::Type},
      Field{"text", &R::Text, OmitEmpty},
  };
};

template <>
struct json::Fields<plugin::ToolResult> {
  using R = plugin::ToolResult;
  static constexpr std::tuple Table{
      Field{"content", &R::Content},
      Field{"isError", &R::IsError, OmitEmpty},
  };
};
