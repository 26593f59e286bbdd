#pragma once
// One turn of the conversation: who speaks and the blocks said. Its reader
// decodes the content blocks itself and names the failing block's index.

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
  static constexpr std::tuple table{
      Field{"role", &R::Role},
      Field{"content", &R::Content},
  };
};

// Reading fails with "message.content[%d]: %w" around the first bad block;
// the content list is never absent afterwards.
template <>
struct json::Codec<canonical::Message> {
  static core::Status Read(ValueReader& v, canonical::Message& out);
  static core::Status Write(Encoder& e, const canonical::Message& v) { return WriteFields(e, v); }
  static bool IsEmpty(const canonical::Message&) { return false; }
};
