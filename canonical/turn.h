#pragma once
// The turn request: one model turn as the host asks for it. A bad system
// block is reported after every other member's failure, every message's
// (and so every message block's) included.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "canonical/block.h"
#include "canonical/message.h"
#include "canonical/types.h"
#include "core/json/fields.h"

namespace canonical {

struct TurnRequest {
  std::string Model;
  json::List<BlockPtr> System;
  json::List<Message> Messages;
  json::List<ToolDef> Tools;
  // 0 or less: the provider's default applies.
  int64_t MaxTokens = 0;
  // 0: not set.
  double Temperature = 0;
  std::optional<ThinkingConfig> Thinking;
  json::List<std::string> StopSequences;
  std::optional<canonical::ToolChoice> ToolChoice;
};

}  // namespace canonical

template <>
struct json::Fields<canonical::TurnRequest> {
  using R = canonical::TurnRequest;
  static constexpr std::tuple Table{
      Field{"model", &R::Model},
      Field{"system", &R::System, Deferred{"turn_request.system"}},
      Field{"messages", &R::Messages},
      Field{"tools", &R::Tools, OmitEmpty},
      Field{"max_tokens", &R::MaxTokens},
      Field{"temperature", &R::Temperature, OmitEmpty},
      Field{"thinking", &R::Thinking, OmitEmpty},
      Field{"stop_sequences", &R::StopSequences, OmitEmpty},
      Field{"tool_choice", &R::ToolChoice, OmitEmpty},
  };
};

// Reading fails with a message's own error, or with
// "turn_request.system[%d]: %w" around the first bad system block; the
// system list is never absent afterwards.
template <>
struct json::Codec<canonical::TurnRequest> : canonical::BlockListRecordCodec<canonical::TurnRequest> {};
