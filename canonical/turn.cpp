/*
 * Reads a turn request into a helper record and moves its members into the caller's request only
 * once that read has succeeded. The system blocks go last, through takeBlocks, so an error
 * elsewhere in the request is returned before theirs.
 */
#include "canonical/turn.h"

namespace canonical {
namespace {

// The request as first read: the messages go through their own reader here,
// a failing system block waits until all of them have been decoded.
struct turnRequestAux {
  std::string Model;
  heldBlocks System;
  json::List<Message> Messages;
  json::List<ToolDef> Tools;
  // The initial values matter: both numbers are copied out whether or not the request named them.
  int64_t MaxTokens = 0;
  double Temperature = 0;
  std::optional<ThinkingConfig> Thinking;
  json::List<std::string> StopSequences;
  std::optional<canonical::ToolChoice> ToolChoice;
};

}  // namespace
}  // namespace canonical

template <>
struct json::Fields<canonical::turnRequestAux> {
  using R = canonical::turnRequestAux;
  static constexpr std::tuple table{
      Field{"model", &R::Model},
      Field{"system", &R::System},
      Field{"messages", &R::Messages},
      Field{"tools", &R::Tools},
      Field{"max_tokens", &R::MaxTokens},
      Field{"temperature", &R::Temperature},
      Field{"thinking", &R::Thinking},
      Field{"stop_sequences", &R::StopSequences},
      Field{"tool_choice", &R::ToolChoice},
  };
};

core::Status json::Codec<canonical::TurnRequest>::Read(ValueReader& v, canonical::TurnRequest& out) {
  canonical::turnRequestAux aux;
  // A failure here leaves out as it was.
  if (auto st = ReadFields(v, aux); !st) return st;
  out.Model = std::move(aux.Model);
  out.Messages = std::move(aux.Messages);
  out.Tools = std::move(aux.Tools);
  out.MaxTokens = aux.MaxTokens;
  out.Temperature = aux.Temperature;
  out.Thinking = std::move(aux.Thinking);
  out.StopSequences = std::move(aux.StopSequences);
  out.ToolChoice = std::move(aux.ToolChoice);
  // If this fails, the other members of out have already been replaced, so out is then neither the
  // old request nor a complete new one.
  return canonical::takeBlocks(aux.System, "turn_request.system", out.System);
}
