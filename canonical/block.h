#pragma once
// Content blocks: the four kinds a message, a tool result or the system
// prompt is made of. The kind of a block is named by its "type" member, which
// may come anywhere among the others (and more than once), so one pass over a
// block feeds every kind's record and keeps the one its word names;
// containers of blocks therefore decode themselves.

#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "canonical/types.h"
#include "core/error.h"
#include "core/format.h"
#include "core/json/fields.h"

namespace canonical {

class Block {
 public:
  virtual ~Block() = default;
  // The kind's word ("text", "thinking", "tool_use", "tool_result"); the
  // decoder guarantees that a block's Type member holds the same word.
  virtual canonical::BlockType BlockType() const = 0;

  // The JSON form of a block of another kind than the four (the four are
  // written from their field tables). A kind without one cannot be written.
  virtual core::Status WriteJSON(json::Encoder&) const {
    return core::Fail(core::Cat("cannot write block of kind ", core::Quote(BlockType())));
  }

 protected:
  Block() = default;
  Block(const Block&) = default;
  Block& operator=(const Block&) = default;
};

// Shared so that turn requests stay cheap to copy; blocks are not changed
// once decoded.
using BlockPtr = std::shared_ptr<Block>;

class TextBlock final : public Block {
 public:
  canonical::BlockType Type{kBlockText};
  std::string Text;
  std::optional<canonical::CacheControl> CacheControl;

  canonical::BlockType BlockType() const override { return canonical::BlockType(kBlockText); }
};

class ThinkingBlock final : public Block {
 public:
  canonical::BlockType Type{kBlockThinking};
  std::string Thinking;
  std::string Signature;

  canonical::BlockType BlockType() const override { return canonical::BlockType(kBlockThinking); }
};

class ToolUseBlock final : public Block {
 public:
  canonical::BlockType Type{kBlockToolUse};
  std::string ID;
  std::string Name;
  json::Raw Input;

  canonical::BlockType BlockType() const override { return canonical::BlockType(kBlockToolUse); }
};

class ToolResultBlock final : public Block {
 public:
  canonical::BlockType Type{kBlockToolResult};
  std::string ToolUseID;
  json::List<BlockPtr> Content;
  bool IsError = false;

  canonical::BlockType BlockType() const override { return canonical::BlockType(kBlockToolResult); }
};

// Reads one block: its "type" word picks the kind, and the whole value is
// read into a new record of that kind. Errors: "probe block type: %w",
// "block missing 'type' field", "unknown block type: %q", or the record's own
// read error.
core::Result<BlockPtr> unmarshalBlock(std::string_view text);

// The reader of a record that holds a block list (a message, a tool result,
// a turn request), by the record's table: the list is a Deferred member, so
// its first bad block is reported after every other member's failure, as
// "<prefix>[i]: %w", and the list is never absent afterwards. Each read
// starts from an empty record: reading replaces all the record held.
template <class R>
struct BlockListRecordCodec {
  static core::Status Read(json::ValueReader& v, R& out) {
    out = R{};
    return json::ReadFields(v, out);
  }
  static core::Status Write(json::Encoder& e, const R& v) { return json::WriteFields(e, v); }
  static bool IsEmpty(const R&) { return false; }
};

}  // namespace canonical

template <>
struct json::Fields<canonical::TextBlock> {
  using R = canonical::TextBlock;
  static constexpr std::tuple Table{
      Field{"type", &R::Type},
      Field{"text", &R::Text},
      Field{"cache_control", &R::CacheControl, OmitEmpty},
  };
};

template <>
struct json::Fields<canonical::ThinkingBlock> {
  using R = canonical::ThinkingBlock;
  static constexpr std::tuple Table{
      Field{"type", &R::Type},
      Field{"thinking", &R::Thinking},
      Field{"signature", &R::Signature},
  };
};

template <>
struct json::Fields<canonical::ToolUseBlock> {
  using R = canonical::ToolUseBlock;
  static constexpr std::tuple Table{
      Field{"type", &R::Type},
      Field{"id", &R::ID},
      Field{"name", &R::Name},
      Field{"input", &R::Input},
  };
};

template <>
struct json::Fields<canonical::ToolResultBlock> {
  using R = canonical::ToolResultBlock;
  static constexpr std::tuple Table{
      Field{"type", &R::Type},
      Field{"tool_use_id", &R::ToolUseID},
      Field{"content", &R::Content, Deferred{"tool_result.content"}},
      Field{"is_error", &R::IsError, OmitEmpty},
  };
};

// A block reference is written in its own kind's JSON form; a null
// reference as null.
template <>
struct json::Codec<canonical::BlockPtr> {
  static core::Status Read(ValueReader& v, canonical::BlockPtr& out);
  static core::Status Write(Encoder& e, const canonical::BlockPtr& v);
  static bool IsEmpty(const canonical::BlockPtr& v) { return v == nullptr; }
};

template <>
struct json::Codec<canonical::ToolResultBlock> : canonical::BlockListRecordCodec<canonical::ToolResultBlock> {};
