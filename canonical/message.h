#pragma once
// One turn of the conversation: who speaks and the blocks said. A bad
// content block is named by its index, after any other member's failure.

#include <tuple>

#include "canonical/block.h"
#include "canonical/types.h"
#include "core/json/fields.h"

namespace canonical {

struct Message {
  canonical::Role Role;
  json::List<BlockPtr> Content;
};

}  // namespace canonical

template <>
struct json::Fields<canonical::Message> {
  using R = canonical::Message;
  static constexpr std::tuple Table{
      Field{"role", &R::Role},
      Field{"content", &R::Content, Deferred{"message.content"}},
  };
};

// Reading fails with "message.content[%d]: %w" around the first bad block;
// the content list is never absent afterwards.
template <>
struct json::Codec<canonical::Message> : canonical::BlockListRecordCodec<canonical::Message> {};
