#include "canonical/block.h"

#include <cassert>

#include "core/format.h"
#include "core/json/reader.h"

namespace canonical {
namespace {

// The first reading of a block: only its kind word matters.
struct blockProbe {
  canonical::BlockType Type;
};

// A tool result as first read: its content left undecoded, so that each
// element can be decoded as a block with its index in the error.
struct toolResultAux {
  canonical::BlockType Type;
  std::string ToolUseID;
  json::List<rawBlock> Content;
  bool IsError = false;
};

}  // namespace
}  // namespace canonical

template <>
struct json::Fields<canonical::blockProbe> {
  using R = canonical::blockProbe;
  static constexpr std::tuple table{
      Field{"type", &R::Type},
  };
};

template <>
struct json::Fields<canonical::toolResultAux> {
  using R = canonical::toolResultAux;
  static constexpr std::tuple table{
      Field{"type", &R::Type},
      Field{"tool_use_id", &R::ToolUseID},
      Field{"content", &R::Content},
      Field{"is_error", &R::IsError},
  };
};

namespace canonical {
namespace {

template <class T>
core::Result<BlockPtr> readAs(const json::Node& n) {
  auto block = std::make_shared<T>();
  // The record's own read error goes up as it is: the container adds the
  // position, and the kind is already known to be right.
  if (auto st = json::Decode(n, *block); !st) return core::Fail(st);
  return BlockPtr(std::move(block));
}

}  // namespace

core::Result<BlockPtr> unmarshalBlock(const json::Node& n) {
  blockProbe probe;
  if (auto st = json::ReadFields(n, probe); !st) {
    return core::Wrap("probe block type", st);
  }
  if (probe.Type.empty()) return core::Fail("block missing 'type' field");
  if (probe.Type == kBlockText) return readAs<TextBlock>(n);
  if (probe.Type == kBlockThinking) return readAs<ThinkingBlock>(n);
  if (probe.Type == kBlockToolUse) return readAs<ToolUseBlock>(n);
  if (probe.Type == kBlockToolResult) return readAs<ToolResultBlock>(n);
  return core::Fail(core::Cat("unknown block type: ", core::Quote(probe.Type)));
}

core::Result<BlockPtr> unmarshalBlock(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return core::Wrap("probe block type", doc);
  return unmarshalBlock(doc->Root());
}

core::Status decodeBlocks(const json::List<rawBlock>& raw, std::string_view prefix, json::List<BlockPtr>& out) {
  out.emplace();
  if (!raw) return {};
  out->reserve(raw->size());
  for (size_t i = 0; i < raw->size(); ++i) {
    const json::Node* node = (*raw)[i].node;
    assert(node != nullptr && "raw block list filled by the reader");
    auto block = unmarshalBlock(*node);
    if (!block) return core::Wrap(core::Cat(prefix, "[", i, "]"), block);
    out->push_back(std::move(*block));
  }
  return {};
}

}  // namespace canonical

core::Status json::Codec<canonical::BlockPtr>::Read(const Node& n, canonical::BlockPtr& out) {
  auto block = canonical::unmarshalBlock(n);
  if (!block) return core::Fail(block);
  out = std::move(*block);
  return {};
}

core::Status json::Codec<canonical::BlockPtr>::Write(Encoder& e, const canonical::BlockPtr& v) {
  if (v == nullptr) {
    e.Null();
    return {};
  }
  if (auto* b = dynamic_cast<const canonical::TextBlock*>(v.get())) return Encode(e, *b);
  if (auto* b = dynamic_cast<const canonical::ThinkingBlock*>(v.get())) return Encode(e, *b);
  if (auto* b = dynamic_cast<const canonical::ToolUseBlock*>(v.get())) return Encode(e, *b);
  if (auto* b = dynamic_cast<const canonical::ToolResultBlock*>(v.get())) return Encode(e, *b);
  return v->WriteJSON(e);
}

core::Status json::Codec<canonical::ToolResultBlock>::Read(const Node& n, canonical::ToolResultBlock& out) {
  canonical::toolResultAux aux;
  if (auto st = ReadFields(n, aux); !st) return st;
  out.Type = std::move(aux.Type);
  out.ToolUseID = std::move(aux.ToolUseID);
  out.IsError = aux.IsError;
  return canonical::decodeBlocks(aux.Content, "tool_result.content", out.Content);
}
