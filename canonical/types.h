#pragma once
// The provider-neutral vocabulary of one model turn: the word types, the
// small records a turn request carries, and the events a provider streams
// back to the host. Blocks and their containers live in block.h, message.h
// and turn.h because their decoding needs code of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/fields.h"

namespace canonical {

// Word types: plain text, so words this system does not know travel
// through unchanged.
using BlockType = std::string;
using Role = std::string;
using EventType = std::string;
using StopReason = std::string;

inline constexpr std::string_view kBlockText = "text";
inline constexpr std::string_view kBlockThinking = "thinking";
inline constexpr std::string_view kBlockToolUse = "tool_use";
inline constexpr std::string_view kBlockToolResult = "tool_result";

inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";

inline constexpr std::string_view kEventMessageStart = "message_start";
inline constexpr std::string_view kEventTextDelta = "text_delta";
inline constexpr std::string_view kEventThinkingDelta = "thinking_delta";
inline constexpr std::string_view kEventThinkingEnd = "thinking_end";
inline constexpr std::string_view kEventToolCallStart = "tool_call_start";
inline constexpr std::string_view kEventToolCallDelta = "tool_call_delta";
inline constexpr std::string_view kEventToolCallEnd = "tool_call_end";
inline constexpr std::string_view kEventMessageEnd = "message_end";
inline constexpr std::string_view kEventError = "error";

inline constexpr std::string_view kStopEndTurn = "end_turn";
inline constexpr std::string_view kStopToolUse = "tool_use";
inline constexpr std::string_view kStopMaxTokens = "max_tokens";
inline constexpr std::string_view kStopStopSequence = "stop_sequence";

struct CacheControl {
  std::string Type;
  std::string TTL;
};

struct ToolDef {
  std::string Name;
  std::string Description;
  json::Raw InputSchema;
};

struct ThinkingConfig {
  bool Enabled = false;
  int64_t Budget = 0;
};

struct ToolChoice {
  std::string Type;
  std::string Name;
};

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  int64_t ThinkingTokens = 0;
};

struct ErrorInfo {
  std::string Code;
  std::string Message;
  bool Retryable = false;
};

// One event of a streamed turn. Each kind fills only its own members; the
// rest stay empty and are left out of the JSON the host receives.
struct TurnEvent {
  EventType Type;
  std::string Text;
  std::string Thinking;
  std::string Signature;
  std::string ToolCallID;
  std::string ToolName;
  std::string PartialJSON;
  canonical::StopReason StopReason;
  std::optional<canonical::Usage> Usage;
  std::optional<ErrorInfo> Error;
};

}  // namespace canonical

template <>
struct json::Fields<canonical::CacheControl> {
  using R = canonical::CacheControl;
  static constexpr std::tuple Table{
      Field{"type", &R::Type},
      Field{"ttl", &R::TTL, OmitEmpty},
  };
};

template <>
struct json::Fields<canonical::ToolDef> {
  using R = canonical::ToolDef;
  static constexpr std::tuple Table{
      Field{"name", &R::Name},
      Field{"description", &R::Description},
      Field{"input_schema", &R::InputSchema},
  };
};

template <>
struct json::Fields<canonical::ThinkingConfig> {
  using R = canonical::ThinkingConfig;
  static constexpr std::tuple Table{
      Field{"enabled", &R::Enabled},
      Field{"budget_tokens", &R::Budget},
  };
};

template <>
struct json::Fields<canonical::ToolChoice> {
  using R = canonical::ToolChoice;
  static constexpr std::tuple Table{
      Field{"type", &R::Type},
      Field{"name", &R::Name, OmitEmpty},
  };
};

template <>
struct json::Fields<canonical::Usage> {
  using R = canonical::Usage;
  static constexpr std::tuple Table{
      Field{"input_tokens", &R::InputTokens},
      Field{"output_tokens", &R::OutputTokens},
      Field{"cache_read_tokens", &R::CacheReadTokens, OmitEmpty},
      Field{"cache_write_tokens", &R::CacheWriteTokens, OmitEmpty},
      Field{"thinking_tokens", &R::ThinkingTokens, OmitEmpty},
  };
};

template <>
struct json::Fields<canonical::ErrorInfo> {
  using R = canonical::ErrorInfo;
  static constexpr std::tuple Table{
      Field{"code", &R::Code, OmitEmpty},
      Field{"message", &R::Message},
      Field{"retryable", &R::Retryable, OmitEmpty},
  };
};

template <>
struct json::Fields<canonical::TurnEvent> {
  using R = canonical::TurnEvent;
  static constexpr std::tuple Table{
      Field{"type", &R::Type},
      Field{"text", &R::Text, OmitEmpty},
      Field{"thinking", &R::Thinking, OmitEmpty},
      Field{"signature", &R::Signature, OmitEmpty},
      Field{"tool_call_id", &R::ToolCallID, OmitEmpty},
      Field{"tool_name", &R::ToolName, OmitEmpty},
      Field{"partial_json", &R::PartialJSON, OmitEmpty},
      Field{"stop_reason", &R::StopReason, OmitEmpty},
      Field{"usage", &R::Usage, OmitEmpty},
      Field{"error", &R::Error, OmitEmpty},
  };
};
