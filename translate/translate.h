#pragma once
// Translation between the canonical turn model and the Messages API: a turn
// request becomes the body of one streaming API call, and the API's stream
// events become canonical turn events.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anthropic/types.h"
#include "canonical/block.h"
#include "canonical/turn.h"
#include "canonical/types.h"
#include "core/error.h"

namespace translate {

// Builds the API request for one turn. The model comes from modelID, not
// from the request; a limit of 0 or less takes defaultMaxTokens unchanged.
// It has no failure of its own: values the writer cannot write fail later,
// when the client encodes the request.
core::Result<anthropic::MessagesRequest> CanonicalToAnthropic(const canonical::TurnRequest& req,
                                                              std::string_view modelID, int64_t defaultMaxTokens);

// One canonical block as an API content object; absent only for a block
// that writes as null.
std::optional<anthropic::ContentObject> blockToAnthropic(const canonical::BlockPtr& block);

std::string roleToAnthropic(const canonical::Role& role);

// What the translator remembers of one open content block. For a thinking
// block Name ends up holding its latest signature: one member serves both.
struct BlockState {
  std::string Kind;
  std::string ID;
  std::string Name;
};

// Turns one stream's API events into canonical events, zero or one per API
// event. Not safe for concurrent use: it belongs to the task that pumps one
// turn.
class Translator {
 public:
  std::vector<canonical::TurnEvent> Translate(const anthropic::Event& ev);

 private:
  friend Translator NewTranslator();
  Translator() = default;
  std::map<int64_t, BlockState> blocks_;
  canonical::StopReason finalReason_;
  canonical::Usage finalUsage_;
};

Translator NewTranslator();

canonical::StopReason canonicalStopReason(std::string_view apiReason);
canonical::Usage toCanonicalUsage(const anthropic::Usage& u);

}  // namespace translate
