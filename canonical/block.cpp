#include "canonical/block.h"

#include "core/format.h"
#include "core/json/reader.h"

namespace canonical {
namespace {

// The block's kind word, read from every member its table names.
struct BlockProbe {
  canonical::BlockType Type;
};

}  // namespace
}  // namespace canonical

template <>
struct json::Fields<canonical::BlockProbe> {
  using R = canonical::BlockProbe;
  static constexpr std::tuple Table{
      Field{"type", &R::Type},
  };
};

namespace canonical {
namespace {

// An error of the text ends the read at once; only a value that does not fit
// waits to be reported, or dropped.
bool isTextError(const core::Error& e) { return e.Find<json::SyntaxError>() != nullptr; }

// One kind's record while a block is read: it takes the members its table
// names, and its first failure waits until the block's word is known, since
// it matters only when the block is of this kind.
template <class R>
struct KindRead {
  R record;
  json::FieldsReader<R> fields{record};
  std::optional<core::Error> failed;

  // Whether the member is this kind's; once the record has failed, its later
  // members are left for the reader to check, as is what was left of the
  // member that failed.
  core::Result<bool> Offer(std::string_view key, json::ValueReader& v) {
    const int i = json::FieldsReader<R>::Match(key);
    if (i < 0) return false;
    if (failed) return true;
    if (auto st = fields.Read(i, v); !st) {
      if (isTextError(st.error())) return core::Fail(st);
      failed = std::move(st.error());
    }
    return true;
  }
};

// The kind's record, its word being the probe's (every "type" member went to
// the probe, whose last word a record reading them all would hold too).
template <class R>
core::Result<BlockPtr> take(KindRead<R>& kind, const canonical::BlockType& word) {
  // The record's own read error goes up as it is: the container adds the
  // position, and the kind is already known to be right.
  if (kind.failed) return core::Fail(std::move(*kind.failed));
  if (auto st = kind.fields.Finish(); !st) return core::Fail(st);
  kind.record.Type = word;
  return BlockPtr(std::make_shared<R>(std::move(kind.record)));
}

// One pass over the block: each "type" member goes to the probe, each other
// member to the kind whose table names it (no two kinds share a name besides
// "type"). A probe failure outranks everything else in the block, as it
// would if the word were read before the rest; then the word picks the kind
// whose record, or first failure, is the block.
core::Result<BlockPtr> readBlock(json::ValueReader& v) {
  // A null block reads as an object without members would: no word.
  if (v.Type() == json::Node::Type::Null) return core::Fail("block missing 'type' field");
  if (v.Type() != json::Node::Type::Object) {
    return core::Fail(core::Wrap("probe block type", json::TypeError(v, "object")));
  }
  BlockProbe probe;
  KindRead<TextBlock> text;
  KindRead<ThinkingBlock> thinking;
  KindRead<ToolUseBlock> toolUse;
  KindRead<ToolResultBlock> toolResult;
  auto st = v.Members([&](std::string_view key, json::ValueReader& member) -> core::Status {
    if (const int i = json::FieldsReader<BlockProbe>::Match(key); i >= 0) {
      if (auto read = json::FieldsReader<BlockProbe>(probe).Read(i, member); !read) {
        return core::Wrap("probe block type", read);
      }
      return {};
    }
    core::Result<bool> taken = text.Offer(key, member);
    if (taken && !*taken) taken = thinking.Offer(key, member);
    if (taken && !*taken) taken = toolUse.Offer(key, member);
    if (taken && !*taken) taken = toolResult.Offer(key, member);
    if (!taken) return core::Fail(taken);
    return {};
  });
  if (!st) return core::Fail(st);
  if (probe.Type.empty()) return core::Fail("block missing 'type' field");
  if (probe.Type == kBlockText) return take(text, probe.Type);
  if (probe.Type == kBlockThinking) return take(thinking, probe.Type);
  if (probe.Type == kBlockToolUse) return take(toolUse, probe.Type);
  if (probe.Type == kBlockToolResult) return take(toolResult, probe.Type);
  return core::Fail(core::Cat("unknown block type: ", core::Quote(probe.Type)));
}

}  // namespace

core::Result<BlockPtr> unmarshalBlock(std::string_view text) {
  BlockPtr block;
  if (auto st = json::Unmarshal(text, block); !st) {
    if (isTextError(st.error())) return core::Wrap("probe block type", st);
    return core::Fail(st);
  }
  return block;
}

}  // namespace canonical

core::Status json::Codec<canonical::BlockPtr>::Read(ValueReader& v, canonical::BlockPtr& out) {
  auto block = canonical::readBlock(v);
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
