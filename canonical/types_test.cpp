#include "canonical/types.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/fields.h"

namespace canonical {
namespace {

TurnEvent Event(std::string_view type) {
  TurnEvent ev;
  ev.Type = std::string(type);
  return ev;
}

// Each event kind as the host receives it: only the members the kind
// carries, in table order.
TEST(TurnEvent, EncodesExactlyAsTheHostReceivesIt) {
  struct Case {
    const char* name;
    TurnEvent event;
    const char* want;
  };
  TurnEvent text = Event(kEventTextDelta);
  text.Text = "hi";
  TurnEvent thinking = Event(kEventThinkingDelta);
  thinking.Thinking = "hm";
  TurnEvent thinkingEnd = Event(kEventThinkingEnd);
  thinkingEnd.Signature = "sig";
  TurnEvent callStart = Event(kEventToolCallStart);
  callStart.ToolCallID = "c1";
  callStart.ToolName = "grep";
  TurnEvent callDelta = callStart;
  callDelta.Type = std::string(kEventToolCallDelta);
  callDelta.PartialJSON = R"({"q":)";
  TurnEvent end = Event(kEventMessageEnd);
  end.StopReason = std::string(kStopEndTurn);
  end.Usage = Usage{};
  TurnEvent endNoReason = Event(kEventMessageEnd);
  endNoReason.Usage = Usage{};
  TurnEvent endFull = Event(kEventMessageEnd);
  endFull.StopReason = "refusal";
  endFull.Usage = Usage{10, 20, 3, 4, 5};
  TurnEvent err = Event(kEventError);
  err.Error = ErrorInfo{"", "boom", false};
  TurnEvent errFull = Event(kEventError);
  errFull.Error = ErrorInfo{"overloaded", "try later", true};

  const Case cases[] = {
      {"message start", Event(kEventMessageStart), R"({"type":"message_start"})"},
      {"text delta", text, R"({"type":"text_delta","text":"hi"})"},
      {"thinking delta", thinking, R"({"type":"thinking_delta","thinking":"hm"})"},
      {"thinking end", thinkingEnd, R"({"type":"thinking_end","signature":"sig"})"},
      {"tool call start", callStart, R"({"type":"tool_call_start","tool_call_id":"c1","tool_name":"grep"})"},
      {"tool call delta", callDelta,
       R"({"type":"tool_call_delta","tool_call_id":"c1","tool_name":"grep","partial_json":"{\"q\":"})"},
      {"message end, zero usage", end,
       R"({"type":"message_end","stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":0}})"},
      {"message end, no reason", endNoReason, R"({"type":"message_end","usage":{"input_tokens":0,"output_tokens":0}})"},
      {"message end, every count", endFull,
       R"({"type":"message_end","stop_reason":"refusal","usage":{"input_tokens":10,"output_tokens":20,)"
       R"("cache_read_tokens":3,"cache_write_tokens":4,"thinking_tokens":5}})"},
      {"error without code", err, R"({"type":"error","error":{"message":"boom"}})"},
      {"error with everything", errFull,
       R"({"type":"error","error":{"code":"overloaded","message":"try later","retryable":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = json::Marshal(c.event);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(TurnEvent, ReadsBackWhatItWrote) {
  TurnEvent ev = Event(kEventMessageEnd);
  ev.StopReason = std::string(kStopMaxTokens);
  ev.Usage = Usage{1, 2, 0, 0, 7};
  TurnEvent back;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(ev).value(), back));
  EXPECT_EQ(back.StopReason, "max_tokens");
  ASSERT_TRUE(back.Usage);
  EXPECT_EQ(back.Usage->ThinkingTokens, 7);
  EXPECT_FALSE(back.Error);
}

TEST(Records, WriteTheirMembersInTableOrder) {
  EXPECT_EQ(json::Marshal(ToolDef{"n", "d", json::Raw()}).value(),
            R"({"name":"n","description":"d","input_schema":null})");
  EXPECT_EQ(json::Marshal(ThinkingConfig{}).value(), R"({"enabled":false,"budget_tokens":0})");
  EXPECT_EQ(json::Marshal(ToolChoice{"auto", ""}).value(), R"({"type":"auto"})");
  EXPECT_EQ(json::Marshal(CacheControl{"ephemeral", "1h"}).value(), R"({"type":"ephemeral","ttl":"1h"})");
}

}  // namespace
}  // namespace canonical
