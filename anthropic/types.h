#pragma once
// The Messages API records: the body of a streaming request, which is only
// written, and the events of the server-sent-event stream, which are only
// read. Each record's field table fixes its JSON keys, their order and which
// members are left out when empty.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json/fields.h"
#include "core/json/value.h"

namespace anthropic {

// One API content block, loosely typed: the request translation builds these
// as maps, so the keys go out in byte order whatever order they were set in.
using ContentObject = json::Object;

// ---- request records (written) ----

struct Message {
  std::string Role;
  // Absent is written as null, empty as []. An element is absent only for a
  // block that writes as null, and is then written as null in the list.
  json::List<std::optional<ContentObject>> Content;
  bool operator==(const Message&) const = default;
};

struct ToolDef {
  std::string Name;
  std::string Description;
  // Validated and compacted when written; absent is written as null.
  json::Raw InputSchema;
  bool operator==(const ToolDef&) const = default;
};

struct ToolChoice {
  std::string Type;
  std::string Name;
  bool operator==(const ToolChoice&) const = default;
};

struct ThinkingConfig {
  std::string Type;  // "enabled" or "disabled"
  int64_t BudgetTokens = 0;
  bool operator==(const ThinkingConfig&) const = default;
};

struct RequestMetadata {
  std::string UserID;
  bool operator==(const RequestMetadata&) const = default;
};

struct MessagesRequest {
  std::string Model;
  // Any JSON value; the request translation puts a list of content objects
  // here. Left out when absent.
  std::optional<json::Value> System;
  json::List<Message> Messages;
  int64_t MaxTokens = 0;
  // Present means written, even when it is 0.
  std::optional<double> Temperature;
  json::List<std::string> StopSequences;
  json::List<ToolDef> Tools;
  std::optional<anthropic::ToolChoice> ToolChoice;
  std::optional<ThinkingConfig> Thinking;
  bool Stream = false;
  std::optional<RequestMetadata> Metadata;
  bool operator==(const MessagesRequest&) const = default;
};

// ---- event records (read) ----

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t CacheCreationInputTokens = 0;
  bool operator==(const Usage&) const = default;
};

// The message header of "message_start".
struct MessageEnvelope {
  std::string ID;
  std::string Type;
  std::string Role;
  std::string Model;
  std::string StopReason;
  std::optional<anthropic::Usage> Usage;
  bool operator==(const MessageEnvelope&) const = default;
};

// The opening of a content block ("content_block_start").
struct BlockStart {
  std::string Type;
  std::string Text;
  std::string Thinking;
  std::string ID;
  std::string Name;
  json::Raw Input;  // the member's JSON text as received
  bool operator==(const BlockStart&) const = default;
};

// The change carried by "content_block_delta" and "message_delta".
struct BlockDelta {
  std::string Type;
  std::string Text;
  std::string Thinking;
  std::string PartialJSON;
  std::string Signature;
  std::string StopReason;
  std::string StopSequence;
  bool operator==(const BlockDelta&) const = default;
};

struct ErrorBody {
  std::string Type;
  std::string Message;
  bool operator==(const ErrorBody&) const = default;
};

// One decoded stream event. Its kind is its "type" member; the stream's own
// event-name field is never used.
struct Event {
  std::string Type;
  std::optional<MessageEnvelope> Message;
  int64_t Index = 0;
  std::optional<BlockStart> ContentBlock;
  std::optional<BlockDelta> Delta;
  std::optional<anthropic::Usage> Usage;
  std::optional<ErrorBody> Error;
  bool operator==(const Event&) const = default;
};

}  // namespace anthropic

template <>
struct json::Fields<anthropic::Message> {
  using R = anthropic::Message;
  static constexpr std::tuple Table{
      Field{"role", &R::Role},
      Field{"content", &R::Content},
  };
};

template <>
struct json::Fields<anthropic::ToolDef> {
  using R = anthropic::ToolDef;
  static constexpr std::tuple Table{
      Field{"name", &R::Name},
      Field{"description", &R::Description, OmitEmpty},
      Field{"input_schema", &R::InputSchema},
  };
};

template <>
struct json::Fields<anthropic::ToolChoice> {
  using R = anthropic::ToolChoice;
  static constexpr std::tuple Table{
      Field{"type", &R::Type},
      Field{"name", &R::Name, OmitEmpty},
  };
};

template <>
struct json::Fields<anthropic::ThinkingConfig> {
  using R = anthropic::ThinkingConfig;
  static constexpr std::tuple Table{
      Field{"type", &R::Type},
      Field{"budget_tokens", &R::BudgetTokens, OmitEmpty},
  };
};

template <>
struct json::Fields<anthropic::RequestMetadata> {
  using R = anthropic::RequestMetadata;
  static constexpr std::tuple Table{
      Field{"user_id", &R::UserID, OmitEmpty},
  };
};

template <>
struct json::Fields<anthropic::MessagesRequest> {
  using R = anthropic::MessagesRequest;
  static constexpr std::tuple Table{
      Field{"model", &R::Model},
      Field{"system", &R::System, OmitEmpty},
      Field{"messages", &R::Messages},
      Field{"max_tokens", &R::MaxTokens},
      Field{"temperature", &R::Temperature, OmitEmpty},
      Field{"stop_sequences", &R::StopSequences, OmitEmpty},
      Field{"tools", &R::Tools, OmitEmpty},
      Field{"tool_choice", &R::ToolChoice, OmitEmpty},
      Field{"thinking", &R::Thinking, OmitEmpty},
      Field{"stream", &R::Stream},
      Field{"metadata", &R::Metadata, OmitEmpty},
  };
};

template <>
struct json::Fields<anthropic::Usage> {
  using R = anthropic::Usage;
  static constexpr std::tuple Table{
      Field{"input_tokens", &R::InputTokens, OmitEmpty},
      Field{"output_tokens", &R::OutputTokens, OmitEmpty},
      Field{"cache_read_input_tokens", &R::CacheReadInputTokens, OmitEmpty},
      Field{"cache_creation_input_tokens", &R::CacheCreationInputTokens, OmitEmpty},
  };
};

template <>
struct json::Fields<anthropic::MessageEnvelope> {
  using R = anthropic::MessageEnvelope;
  static constexpr std::tuple Table{
      Field{"id", &R::ID},
      Field{"type", &R::Type},
      Field{"role", &R::Role},
      Field{"model", &R::Model},
      Field{"stop_reason", &R::StopReason},
      Field{"usage", &R::Usage, OmitEmpty},
  };
};

template <>
struct json::Fields<anthropic::BlockStart> {
  using R = anthropic::BlockStart;
  static constexpr std::tuple Table{
      Field{"type", &R::Type},
      Field{"text", &R::Text, OmitEmpty},
      Field{"thinking", &R::Thinking, OmitEmpty},
      Field{"id", &R::ID, OmitEmpty},
      Field{"name", &R::Name, OmitEmpty},
      Field{"input", &R::Input, OmitEmpty},
  };
};

template <>
struct json::Fields<anthropic::BlockDelta> {
  using R = anthropic::BlockDelta;
  static constexpr std::tuple Table{
      Field{"type", &R::Type},
      Field{"text", &R::Text, OmitEmpty},
      Field{"thinking", &R::Thinking, OmitEmpty},
      Field{"partial_json", &R::PartialJSON, OmitEmpty},
      Field{"signature", &R::Signature, OmitEmpty},
      Field{"stop_reason", &R::StopReason, OmitEmpty},
      Field{"stop_sequence", &R::StopSequence, OmitEmpty},
  };
};

template <>
struct json::Fields<anthropic::ErrorBody> {
  using R = anthropic::ErrorBody;
  static constexpr std::tuple Table{
      Field{"type", &R::Type},
      Field{"message", &R::Message},
  };
};

template <>
struct json::Fields<anthropic::Event> {
  using R = anthropic::Event;
  static constexpr std::tuple Table{
      Field{"type", &R::Type},
      Field{"message", &R::Message, OmitEmpty},
      Field{"index", &R::Index, OmitEmpty},
      Field{"content_block", &R::ContentBlock, OmitEmpty},
      Field{"delta", &R::Delta, OmitEmpty},
      Field{"usage", &R::Usage, OmitEmpty},
      Field{"error", &R::Error, OmitEmpty},
  };
};
