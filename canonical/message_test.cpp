/*
 * Checks how a message is read and written as a whole: its content list, its role and the shape of
 * its errors. Texts go through json::Unmarshal into a Message, and the outcome is compared member
 * by member or by the exact error message. The kinds of block themselves matter little here; they
 * serve to fill the list or to fail inside it.
 */
#include "canonical/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/fields.h"

namespace canonical {
namespace {

TEST(Message, ContentIsNeverAbsentAfterReading) {
  struct Case {
    const char* name;
    const char* input;
    const char* role;
  };
  // A null message reads like an object without members and succeeds with an empty role, whereas a
  // null block fails for want of a word.
  const Case cases[] = {
      {"no content", R"({"role":"user"})", "user"},
      {"null content", R"({"role":"assistant","content":null})", "assistant"},
      {"empty content", R"({"role":"user","content":[]})", "user"},
      {"null message", "null", ""},
      {"other role carried", R"({"role":"tool"})", "tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    ASSERT_TRUE(json::Unmarshal(c.input, m));
    EXPECT_EQ(m.Role, c.role);
    ASSERT_TRUE(m.Content.has_value());
    EXPECT_TRUE(m.Content->empty());
  }
}

TEST(Message, ReadingReplacesWhatTheRecordHeld) {
  Message m;
  ASSERT_TRUE(json::Unmarshal(R"({"role":"user","content":[{"type":"text","text":"a"}]})", m));
  // This text names no role, so "user" would survive if the read did not start from an empty
  // record.
  ASSERT_TRUE(json::Unmarshal(R"({"content":[]})", m));
  EXPECT_EQ(m.Role, "");
  EXPECT_TRUE(m.Content->empty());
}

TEST(Message, ReaderErrorsComeThroughWithoutAnIndex) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  // Each of these fails before any single block is read, on the list, the role or the message
  // itself, so there is no index to report.
  const Case cases[] = {
      {"content as string", R"({"role":"user","content":"hi"})",
       R"(json: cannot unmarshal string into field "content" of type array)"},
      {"role as number", R"({"role":1,"content":[]})",
       R"(json: cannot unmarshal number 1 into field "role" of type string)"},
      {"message as array", "[]", "json: cannot unmarshal array into value of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    auto st = json::Unmarshal(c.input, m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

// Content block 2 is a tool result whose content block 1 has an unknown
// word: three formats, from the outside in.
TEST(Message, PrefixesNestFromTheOutsideIn) {
  const char* input = R"({"role":"user","content":[
      {"type":"text","text":"a"},
      {"type":"thinking","thinking":"b","signature":"s"},
      {"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"c"},{"type":"image"}]}]})";
  Message m;
  auto st = json::Unmarshal(input, m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(message.content[2]: tool_result.content[1]: unknown block type: "image")");
  std::vector<std::string> chain;
  // Follows the causes down to the innermost error, each message one prefix shorter than the last.
  // The pointers refer into st, which must outlive the walk.
  for (const core::Error* e = &st.error(); e != nullptr; e = e->Cause()) chain.push_back(e->Message());
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[1], R"(tool_result.content[1]: unknown block type: "image")");
  EXPECT_EQ(chain[2], R"(unknown block type: "image")");
}

TEST(Message, WritesRoleThenContent) {
  Message m;
  m.Role = "user";
  // A message that was never read has no list at all and writes null; emplace makes the list
  // present but empty, the state that reading leaves for missing content.
  EXPECT_EQ(json::Marshal(m).value(), R"({"role":"user","content":null})");
  m.Content.emplace();
  EXPECT_EQ(json::Marshal(m).value(), R"({"role":"user","content":[]})");
}

}  // namespace
}  // namespace canonical
