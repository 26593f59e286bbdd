/*
 * Feeds JSON texts to the block decoder and encoder and compares the records, the error messages
 * and the JSON written back. Most cases call unmarshalBlock, which returns a shared reference to
 * the base class, and then use As to reach the members of the expected kind. Blocks are also read
 * inside a Message, where a failure gains the container's indexed prefix. Many error texts are
 * compared whole, so rewording one in the decoder breaks cases here.
 */
#include "canonical/block.h"

#include <gtest/gtest.h>

#include <string>

#include "canonical/message.h"
#include "core/json/fields.h"
#include "core/json/reader.h"

namespace canonical {
namespace {

// Gives null for an empty reference as well as for a block of another kind, so a null check on the
// result also checks the kind. The pointer is borrowed and lives only as long as the block behind
// the BlockPtr.
template <class T>
const T* As(const BlockPtr& b) {
  return dynamic_cast<const T*>(b.get());
}

TEST(UnmarshalBlock, PicksTheKindByItsWord) {
  struct Case {
    const char* name;
    const char* input;
    std::string_view kind;
  };
  // The last case holds nothing but the word, twice: the probe ends on "thinking", and a
  // ThinkingBlock with two empty strings comes back, since a missing member is no error.
  const Case cases[] = {
      {"text", R"({"type":"text","text":"hi"})", kBlockText},
      {"thinking", R"({"type":"thinking","thinking":"hm","signature":"sig"})", kBlockThinking},
      {"tool use", R"({"type":"tool_use","id":"t1","name":"grep","input":{"q":1}})", kBlockToolUse},
      {"tool result", R"({"type":"tool_result","tool_use_id":"t1","content":[]})", kBlockToolResult},
      // Keys match without regard to case, the kind word does not.
      {"key in other case", R"({"TYPE":"text","Text":"hi"})", kBlockText},
      {"later duplicate wins", R"({"type":"text","type":"thinking"})", kBlockThinking},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = unmarshalBlock(std::string_view(c.input));
    // ASSERT leaves the test here, before the dereference below could touch a result that holds no
    // block. It also means that the cases after a failing one do not run.
    ASSERT_TRUE(block) << block.error().Message();
    EXPECT_EQ((*block)->BlockType(), c.kind);
  }
}

TEST(UnmarshalBlock, FillsEachKindsRecord) {
  auto text = unmarshalBlock(std::string_view(R"({"type":"text","text":"hi","cache_control":{"type":"ephemeral"}})"));
  ASSERT_TRUE(text);
  const auto* tb = As<TextBlock>(*text);
  ASSERT_NE(tb, nullptr);
  EXPECT_EQ(tb->Type, "text");
  EXPECT_EQ(tb->Text, "hi");
  ASSERT_TRUE(tb->CacheControl);
  EXPECT_EQ(tb->CacheControl->Type, "ephemeral");
  // An absent "ttl" reads as an empty string and raises no error.
  EXPECT_EQ(tb->CacheControl->TTL, "");
  // The hint without a lifetime is written back with its type alone.
  EXPECT_EQ(json::Marshal(*tb->CacheControl).value(), R"({"type":"ephemeral"})");

  auto thinking = unmarshalBlock(std::string_view(R"({"type":"thinking","thinking":"hm","signature":"sig"})"));
  ASSERT_TRUE(thinking);
  const auto* th = As<ThinkingBlock>(*thinking);
  ASSERT_NE(th, nullptr);
  EXPECT_EQ(th->Thinking, "hm");
  EXPECT_EQ(th->Signature, "sig");

  auto use = unmarshalBlock(std::string_view(R"({"type":"tool_use","id":"t1","name":"grep","input":{ "q" : [1, 2] }})"));
  ASSERT_TRUE(use);
  const auto* tu = As<ToolUseBlock>(*use);
  ASSERT_NE(tu, nullptr);
  EXPECT_EQ(tu->ID, "t1");
  EXPECT_EQ(tu->Name, "grep");
  // The raw value keeps its bytes, inner spaces included. Spaces are dropped only on writing, as
  // WritesEachKindInItsOwnForm shows with its own input.
  EXPECT_EQ(tu->Input.Text, R"({ "q" : [1, 2] })");

  auto result = unmarshalBlock(std::string_view(
      R"({"type":"tool_result","tool_use_id":"t1","is_error":true,"content":[{"type":"text","text":"out"}]})"));
  ASSERT_TRUE(result);
  const auto* tr = As<ToolResultBlock>(*result);
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(tr->ToolUseID, "t1");
  EXPECT_TRUE(tr->IsError);
  ASSERT_TRUE(tr->Content);
  ASSERT_EQ(tr->Content->size(), 1u);
  ASSERT_NE(As<TextBlock>((*tr->Content)[0]), nullptr);
  EXPECT_EQ(As<TextBlock>((*tr->Content)[0])->Text, "out");
}

// A null input is a present value with the text "null", an absent one is an empty raw value. Only
// the record tells them apart: both are written as null, so the difference is lost once a block is
// written and read again.
TEST(UnmarshalBlock, ToolUseInputKeepsNullAndAbsenceApart) {
  auto withNull = unmarshalBlock(std::string_view(R"({"type":"tool_use","id":"a","name":"n","input":null})"));
  ASSERT_TRUE(withNull);
  EXPECT_EQ(As<ToolUseBlock>(*withNull)->Input.Text, "null");

  auto without = unmarshalBlock(std::string_view(R"({"type":"tool_use","id":"a","name":"n"})"));
  ASSERT_TRUE(without);
  EXPECT_FALSE(As<ToolUseBlock>(*without)->Input.Present());
  // An empty raw value is still written, as null.
  EXPECT_EQ(json::Marshal(*without).value(), R"({"type":"tool_use","id":"a","name":"n","input":null})");
}

// Each bad block is tried on its own and as the second block of a message,
// where the same failure gains the message's indexed prefix.
TEST(UnmarshalBlock, RejectsBadBlocksAtTheRootAndNested) {
  struct Case {
    const char* name;
    const char* block;
    // A std::string, so that the nested check can join the literal prefix to it with +.
    std::string want;
  };
  const Case cases[] = {
      {"kind word in other case", R"({"type":"Text","text":"hi"})", R"(unknown block type: "Text")"},
      {"unknown word quoted with escapes", R"({"type":"a\"b"})", R"(unknown block type: "a\"b")"},
      {"null block", "null", "block missing 'type' field"},
      {"no type", R"({"text":"hi"})", "block missing 'type' field"},
      {"empty type", R"({"type":""})", "block missing 'type' field"},
      {"null type", R"({"type":null})", "block missing 'type' field"},
      {"string block", R"("text")", "probe block type: json: cannot unmarshal string into value of type object"},
      {"number block", "12", "probe block type: json: cannot unmarshal number 12 into value of type object"},
      {"number type", R"({"type":5})",
       R"(probe block type: json: cannot unmarshal number 5 into field "type" of type string)"},
      // The kind is right, so the record's own error comes through bare.
      {"bad member", R"({"type":"text","text":7})",
       R"(json: cannot unmarshal number 7 into field "text" of type string)"},
      {"bad nested block", R"({"type":"tool_result","content":[{"type":"x"}]})",
       R"(tool_result.content[0]: unknown block type: "x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = unmarshalBlock(std::string_view(c.block));
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().Message(), c.want);

    Message m;
    // The good block in front puts the bad one at index 1, so a reader that always reported index
    // 0 would be caught.
    auto st = json::Unmarshal(std::string(R"({"role":"user","content":[{"type":"text","text":"ok"},)") + c.block + "]}", m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "message.content[1]: " + c.want);
    // The inner failure stays reachable as the cause.
    ASSERT_NE(st.error().Cause(), nullptr);
    EXPECT_EQ(st.error().Cause()->Message(), c.want);
  }
}

// A block is read in one pass, each member into the kind that names it,
// before the word is known. What fails in another kind than the block's is
// dropped, but the text it stood in is still checked.
TEST(UnmarshalBlock, MembersOfOtherKindsMayFailButAreStillChecked) {
  struct Case {
    const char* name;
    const char* input;
  };
  // In the third case "is_error" fails in the tool result record and "input" goes to the tool use
  // record. The word then picks the text record, which holds no failure, and what the other
  // records took is dropped.
  const Case fine[] = {
      {"tool result member in a text block", R"({"type":"text","text":"t","content":[{"type":5,"x":true}]})"},
      {"word after the member", R"({"content":[{"type":5,"x":true}],"type":"text","text":"t"})"},
      {"wrong type for another kind", R"({"is_error":"x","type":"text","text":"t","input":[1,{"a":2}]})"},
  };
  for (const Case& c : fine) {
    SCOPED_TRACE(c.name);
    auto block = unmarshalBlock(std::string_view(c.input));
    ASSERT_TRUE(block) << block.error().Message();
    ASSERT_NE(As<TextBlock>(*block), nullptr);
    EXPECT_EQ(As<TextBlock>(*block)->Text, "t");
  }
  // In the last case the text kind's own record fails first, on the number given for the hint's
  // type, yet the bad escape behind it is what gets reported: an error of the text ends the read
  // at once, while a held failure is looked at only when the word is known.
  const Case broken[] = {
      {"bad literal after the failure", R"({"type":"text","content":[{"type":5,"x":tru}]})"},
      {"bad literal, word after", R"({"content":[{"type":5,"x":tru}],"type":"text"})"},
      {"bad escape after the failure", R"({"type":"text","cache_control":{"type":1,"ttl":"\q"}, "x":1})"},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    auto block = unmarshalBlock(std::string_view(c.input));
    ASSERT_FALSE(block);
    // The expected text comes from parsing the same input with json::Parse, so the block reader
    // must report the very error that a plain parse finds, whatever its wording.
    EXPECT_EQ(block.error().Message(), "probe block type: " + json::Parse(c.input).error().Message());
  }
  // In a block of the kind that names it, the same failure is the error.
  auto result = unmarshalBlock(std::string_view(R"({"content":[{"type":5,"x":true}],"type":"tool_result"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            R"(tool_result.content[0]: probe block type: json: cannot unmarshal number 5 into field "type" of type string)");
}

TEST(UnmarshalBlock, SyntaxErrorIsAProbeFailure) {
  // The reader's own wording is its business; the prefix is this module's.
  auto block = unmarshalBlock(std::string_view(R"({"type":"text")"));
  ASSERT_FALSE(block);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the message begins with the prefix.
  EXPECT_EQ(block.error().Message().rfind("probe block type: ", 0), 0u) << block.error().Message();
  ASSERT_NE(block.error().Cause(), nullptr);
}

TEST(ToolResultBlock, NestsToolResultsAndPrefixesTheirFailures) {
  auto nested = unmarshalBlock(std::string_view(R"({"type":"tool_result","tool_use_id":"outer","content":[
      {"type":"tool_result","tool_use_id":"inner","content":[{"type":"text","text":"deep"}]}]})"));
  ASSERT_TRUE(nested) << nested.error().Message();
  const auto* outer = As<ToolResultBlock>(*nested);
  ASSERT_NE(outer, nullptr);
  ASSERT_EQ(outer->Content->size(), 1u);
  const auto* inner = As<ToolResultBlock>((*outer->Content)[0]);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->ToolUseID, "inner");
  EXPECT_EQ(As<TextBlock>((*inner->Content)[0])->Text, "deep");

  // The blocks in front of the bad one have no "text" member and still pass. The first failure is
  // therefore the {} at index 2 of the block at index 1, and each level puts its own prefix in
  // front of the inner message.
  auto bad = unmarshalBlock(std::string_view(R"({"type":"tool_result","content":[{"type":"text"},
      {"type":"tool_result","content":[{"type":"text"},{"type":"text"},{}]}]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "tool_result.content[1]: tool_result.content[2]: block missing 'type' field");
}

// Each level of nesting recurses through the decoder; the reader's depth
// limit is what bounds it, and a too deep block is an error, not a crash.
TEST(ToolResultBlock, NestingIsBoundedByTheReader) {
  // Builds a text block wrapped in the given number of tool results; nested(1) is one tool result
  // whose content is the leaf.
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"type":"tool_result","content":[)";
    s += R"({"type":"text","text":"leaf"})";
    for (int i = 0; i < levels; ++i) s += "]}";
    return s;
  };
  // The leaf is one more object, so n levels open 2n + 1 containers. With an even limit M, M/2 - 1
  // levels open M - 1 of them and fit, while one level more opens M + 1 and does not.
  const int deepest = json::kMaxDepth / 2 - 1;  // an object and an array per level
  auto ok = unmarshalBlock(std::string_view(nested(deepest)));
  ASSERT_TRUE(ok) << ok.error().Message();
  auto tooDeep = unmarshalBlock(std::string_view(nested(deepest + 1)));
  ASSERT_FALSE(tooDeep);
  // The prefix at the very front shows that the depth error counts as an error of the text. A held
  // failure would start with the outermost "tool_result.content[0]" instead.
  EXPECT_EQ(tooDeep.error().Message().rfind("probe block type: ", 0), 0u);
}

TEST(ToolResultBlock, ContentIsNeverAbsentAfterReading) {
  for (const char* input : {R"({"type":"tool_result"})", R"({"type":"tool_result","content":null})"}) {
    SCOPED_TRACE(input);
    auto block = unmarshalBlock(std::string_view(input));
    ASSERT_TRUE(block);
    const auto* tr = As<ToolResultBlock>(*block);
    ASSERT_TRUE(tr->Content.has_value());
    EXPECT_TRUE(tr->Content->empty());
    // "is_error" is false and marked OmitEmpty, so it is left out. "tool_use_id" has no such mark
    // and is written even when empty.
    EXPECT_EQ(json::Marshal(*tr).value(), R"({"type":"tool_result","tool_use_id":"","content":[]})");
  }
}

TEST(BlockCodec, WritesEachKindInItsOwnForm) {
  // No Type is set on these blocks: each kind's initial value already holds its word, and that
  // member is what the field table writes.
  auto text = std::make_shared<TextBlock>();
  text->Text = "a<b";
  auto thinking = std::make_shared<ThinkingBlock>();
  thinking->Thinking = "t";
  auto use = std::make_shared<ToolUseBlock>();
  use->ID = "id";
  use->Name = "n";
  use->Input = json::Raw(R"({ "k" : 1 })");
  auto result = std::make_shared<ToolResultBlock>();
  result->ToolUseID = "id";
  result->IsError = true;
  // The same TextBlock is held here and in the list below, so its JSON appears twice in the
  // output.
  result->Content = std::vector<BlockPtr>{text};

  json::List<BlockPtr> list = std::vector<BlockPtr>{text, thinking, use, result, nullptr};
  auto out = json::Marshal(list);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out,
            R"([{"type":"text","text":"a\u003cb"},)"
            R"({"type":"thinking","thinking":"t","signature":""},)"
            R"({"type":"tool_use","id":"id","name":"n","input":{"k":1}},)"
            R"({"type":"tool_result","tool_use_id":"id","content":[{"type":"text","text":"a\u003cb"}],"is_error":true},)"
            R"(null])");

  // What is written reads back as the same blocks.
  Message m;
  // The output ends in ",null]", which is 6 characters. They are cut because a null block can be
  // written but not read; "]}" then closes the list and the message around it.
  ASSERT_TRUE(json::Unmarshal(R"({"content":)" + out->substr(0, out->size() - 6) + "]}", m));
  ASSERT_EQ(m.Content->size(), 4u);
  // Comparing the JSON written a second time covers the members of all four blocks without casting
  // each one.
  EXPECT_EQ(json::Marshal(m.Content).value(), out->substr(0, out->size() - 6) + "]");
}

}  // namespace
}  // namespace canonical
