#include "canonical/turn.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/fields.h"

namespace canonical {
namespace {

TEST(TurnRequest, ReadsEveryMember) {
  const char* input = R"({
    "model": "m1",
    "system": [{"type":"text","text":"be brief","cache_control":{"type":"ephemeral","ttl":"5m"}}],
    "messages": [
      {"role":"user","content":[{"type":"text","text":"hi"}]},
      null,
      {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"grep","input":{"q":"x"}}]}
    ],
    "tools": [{"name":"grep","description":"search","input_schema":{"type":"object"}}],
    "max_tokens": 100,
    "temperature": 0.5,
    "thinking": {"enabled": true, "budget_tokens": 2048},
    "stop_sequences": ["END"],
    "tool_choice": {"type":"tool","name":"grep"},
    "unknown": {"ignored": [1, 2]}
  })";
  TurnRequest req;
  auto st = json::Unmarshal(input, req);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(req.Model, "m1");
  ASSERT_EQ(req.System->size(), 1u);
  ASSERT_EQ(req.Messages->size(), 3u);
  // A null message is an empty one, with a content list all the same.
  EXPECT_EQ((*req.Messages)[1].Role, "");
  ASSERT_TRUE((*req.Messages)[1].Content.has_value());
  EXPECT_TRUE((*req.Messages)[1].Content->empty());
  EXPECT_EQ(req.Tools->at(0).InputSchema.Text, R"({"type":"object"})");
  EXPECT_EQ(req.MaxTokens, 100);
  EXPECT_EQ(req.Temperature, 0.5);
  ASSERT_TRUE(req.Thinking);
  EXPECT_TRUE(req.Thinking->Enabled);
  EXPECT_EQ(req.Thinking->Budget, 2048);
  ASSERT_TRUE(req.ToolChoice);
  EXPECT_EQ(req.ToolChoice->Name, "grep");

  EXPECT_EQ(json::Marshal(req).value(),
            R"({"model":"m1",)"
            R"("system":[{"type":"text","text":"be brief","cache_control":{"type":"ephemeral","ttl":"5m"}}],)"
            R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]},{"role":"","content":[]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"grep","input":{"q":"x"}}]}],)"
            R"("tools":[{"name":"grep","description":"search","input_schema":{"type":"object"}}],)"
            R"("max_tokens":100,"temperature":0.5,"thinking":{"enabled":true,"budget_tokens":2048},)"
            R"("stop_sequences":["END"],"tool_choice":{"type":"tool","name":"grep"}})");
}

TEST(TurnRequest, EmptyRequestsReadAlike) {
  // Temperature 0 means not set, so it reads like an absent one; null and
  // an empty object both give an empty request whose system list exists.
  for (const char* input : {"{}", "null", R"({"system":null,"temperature":0})", R"({"temperature":0,"system":[]})"}) {
    SCOPED_TRACE(input);
    TurnRequest req;
    ASSERT_TRUE(json::Unmarshal(input, req));
    ASSERT_TRUE(req.System.has_value());
    EXPECT_TRUE(req.System->empty());
    EXPECT_FALSE(req.Messages.has_value());
    EXPECT_EQ(req.Temperature, 0);
    EXPECT_EQ(json::Marshal(req).value(), R"({"model":"","system":[],"messages":null,"max_tokens":0})");
  }
}

TEST(TurnRequest, ReadingReplacesWhatTheRecordHeld) {
  TurnRequest req;
  ASSERT_TRUE(json::Unmarshal(R"({"model":"m","max_tokens":5,"thinking":{"enabled":true},"tools":[]})", req));
  ASSERT_TRUE(json::Unmarshal(R"({"messages":[]})", req));
  EXPECT_EQ(req.Model, "");
  EXPECT_EQ(req.MaxTokens, 0);
  EXPECT_FALSE(req.Thinking);
  EXPECT_FALSE(req.Tools);
}

TEST(TurnRequest, ReportsBlockFailuresWithTheirContainer) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"system block without type", R"({"system":[{"text":"x"}]})",
       "turn_request.system[0]: block missing 'type' field"},
      {"second system block", R"({"system":[{"type":"text"},{"type":"image"}]})",
       R"(turn_request.system[1]: unknown block type: "image")"},
      // Messages are decoded first, whatever the order of the members; the
      // message's position is not part of the text.
      {"bad blocks in system and messages", R"({"system":[{"type":"bad"}],
         "messages":[{"role":"user","content":[]},{"role":"user","content":[{"type":"text"},{"type":"Text"}]}]})",
       R"(message.content[1]: unknown block type: "Text")"},
      {"system as object", R"({"system":{}})",
       R"(json: cannot unmarshal object into field "system" of type array)"},
      {"fractional max_tokens", R"({"max_tokens":1.5})",
       R"(json: cannot unmarshal number 1.5 into field "max_tokens" of type integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRequest req;
    auto st = json::Unmarshal(c.input, req);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(TurnRequest, CopiesShareTheirBlocks) {
  TurnRequest req;
  ASSERT_TRUE(json::Unmarshal(R"({"system":[{"type":"text","text":"s"}]})", req));
  TurnRequest copy = req;
  ASSERT_EQ(copy.System->size(), 1u);
  EXPECT_EQ(copy.System->front().get(), req.System->front().get());
}

}  // namespace
}  // namespace canonical
