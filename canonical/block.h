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

// A block list as its container first reads it: every element is decoded in
// document order, but the first one that fails is kept aside, so that the
// container's other members, whose failures come first, are read before it
// is reported.
struct heldBlocks {
  json::List<BlockPtr> blocks;
  std::optional<core::Error> failed;
  size_t failedAt = 0;
};

// Moves the list into out, never absent afterwards, or fails with
// "<prefix>[i]: %w" around the first bad block.
core::Status takeBlocks(heldBlocks& held, std::string_view prefix, json::List<BlockPtr>& out);

}  // namespace canonical

template <>
struct json::Fields<canonical::TextBlock> {
  using R = canonical::TextBlock;
  static constexpr std::tuple table{
      Field{"type", &R::Type},
      Field{"text", &R::Text},
      Field{"cache_control", &R::CacheControl, OmitEmpty},
  };
};

template <>
struct json::Fields<canonical::ThinkingBlock> {
  using R = canonical::ThinkingBlock;
  static constexpr std::tuple table{
      Field{"type", &R::Type},
      Field{"thinking", &R::Thinking},
      Field{"signature", &R::Signature},
  };
};

template <>
struct json::Fields<canonical::ToolUseBlock> {
  using R = canonical::ToolUseBlock;
  static constexpr std::tuple table{
      Field{"type", &R::Type},
      Field{"id", &R::ID},
      Field{"name", &R::Name},
      Field{"input", &R::Input},
  };
};

template <>
struct json::Fields<canonical::ToolResultBlock> {
  using R = canonical::ToolResultBlock;
  static constexpr std::tuple table{
      Field{"type", &R::Type},
      Field{"tool_use_id", &R::ToolUseID},
      Field{"content", &R::Content},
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

// The tool result's own decoder: its "content" is a block list.
template <>
struct json::Codec<canonical::ToolResultBlock> {
  static core::Status Read(ValueReader& v, canonical::ToolResultBlock& out);
  static core::Status Write(Encoder& e, const canonical::ToolResultBlock& v) { return WriteFields(e, v); }
  static bool IsEmpty(const canonical::ToolResultBlock&) { return false; }
};

template <>
struct json::Codec<canonical::heldBlocks> {
  static core::Status Read(ValueReader& v, canonical::heldBlocks& out);
};
