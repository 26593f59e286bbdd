/*
 * Pins the JSON form of the Messages API types through json::Marshal and json::Unmarshal. The
 * request tests fill a MessagesRequest through a callback per case and compare the exact text, so
 * member order, spacing and the choice between null and leaving a member out all count. The event
 * tests go the other way, reading text into an Event and comparing it with one built by hand. Each
 * direction has a second table of inputs that must fail as a whole. Every case starts from a fresh
 * object, so no case depends on another.
 */
#include "anthropic/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/json/fields.h"
#include "core/testing/status_matchers.h"

namespace anthropic {
namespace {

using core::test::IsOk;

// Lists type before text, yet the expected strings below show text first: the order of insertion
// does not reach the output.
ContentObject TextObject(std::string text) {
  return ContentObject{{"type", "text"}, {"text", std::move(text)}};
}

TEST(MessagesRequestJSON, WritesMembersInOrderAndLeavesOutOnlyWhatIsMarked) {
  struct Case {
    const char* name;
    std::function<void(MessagesRequest&)> fill;
    std::string want;
  };
  const Case cases[] = {
      {"nothing set: absent lists are null, zero and false are written", [](MessagesRequest&) {},
       R"({"model":"m","messages":null,"max_tokens":0,"stream":false})"},
      {"empty lists: messages is [], the marked lists are left out",
       [](MessagesRequest& r) {
         // emplace() makes each list present but empty. Only messages then shows up, as [];
         // stop_sequences and tools look the same as when they were never set.
         r.Messages.emplace();
         r.StopSequences.emplace();
         r.Tools.emplace();
       },
       R"({"model":"m","messages":[],"max_tokens":0,"stream":false})"},
      {"message without content and with empty content",
       [](MessagesRequest& r) {
         r.Messages.emplace();
         r.Messages->push_back(Message{"user", std::nullopt});
         r.Messages->push_back(Message{"assistant", std::vector<std::optional<ContentObject>>{}});
       },
       R"({"model":"m","messages":[{"role":"user","content":null},{"role":"assistant","content":[]}],)"
       R"("max_tokens":0,"stream":false})"},
      {"content object keys go out in byte order; an absent object is null",
       [](MessagesRequest& r) {
         ContentObject block;
         block.emplace("type", "text");
         block.emplace("text", "hi");
         // Added last but written first: "cache_control" sorts before "text", and "text" before
         // "type" because 'e' precedes 'y'.
         block.emplace("cache_control", ContentObject{{"type", "ephemeral"}});
         r.Messages.emplace();
         r.Messages->push_back(Message{"user", std::vector<std::optional<ContentObject>>{block, std::nullopt}});
       },
       R"({"model":"m","messages":[{"role":"user","content":[)"
       R"({"cache_control":{"type":"ephemeral"},"text":"hi","type":"text"},null]}],"max_tokens":0,"stream":false})"},
      {"every member, a zero temperature and a compacted schema",
       [](MessagesRequest& r) {
         json::Value::Array system;  // built in steps: g++ 12 -O2 warns falsely on one expression
         system.emplace_back(TextObject("be brief"));
         r.System = json::Value(std::move(system));
         r.Messages.emplace();
         r.Messages->push_back(Message{"user", std::vector<std::optional<ContentObject>>{TextObject("hi")}});
         r.MaxTokens = 1024;
         // Zero is a set value here and must be written, as "temperature":0 without a fraction.
         // The first case shows that an unset temperature leaves no member at all.
         r.Temperature = 0.0;
         r.StopSequences = std::vector<std::string>{"END"};
         // The spaces inside the raw schema disappear in the output, and the empty description is
         // left out rather than written as "".
         r.Tools = std::vector<ToolDef>{{"get", "", json::Raw(R"({ "type" : "object" })")}};
         r.ToolChoice = ToolChoice{"tool", "get"};
         r.Thinking = ThinkingConfig{"enabled", 2048};
         r.Stream = true;
         r.Metadata = RequestMetadata{"u1"};
       },
       R"({"model":"m","system":[{"text":"be brief","type":"text"}],)"
       R"("messages":[{"role":"user","content":[{"text":"hi","type":"text"}]}],"max_tokens":1024,)"
       R"("temperature":0,"stop_sequences":["END"],"tools":[{"name":"get","input_schema":{"type":"object"}}],)"
       R"("tool_choice":{"type":"tool","name":"get"},"thinking":{"type":"enabled","budget_tokens":2048},)"
       R"("stream":true,"metadata":{"user_id":"u1"}})"},
      {"absent schema, description kept, empty names and budget left out",
       [](MessagesRequest& r) {
         r.Temperature = 0.7;
         // A default-constructed Raw stands for no schema. The member is still written, as
         // "input_schema":null, unlike the empty description above.
         r.Tools = std::vector<ToolDef>{{"t", "does t", json::Raw()}};
         r.ToolChoice = ToolChoice{"auto", ""};
         r.Thinking = ThinkingConfig{"disabled", 0};
         // The metadata is present although its user id is empty, so the object goes out as {}
         // instead of vanishing with its only member.
         r.Metadata = RequestMetadata{};
       },
       R"({"model":"m","messages":null,"max_tokens":0,"temperature":0.7,)"
       R"("tools":[{"name":"t","description":"does t","input_schema":null}],"tool_choice":{"type":"auto"},)"
       R"("thinking":{"type":"disabled"},"stream":false,"metadata":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessagesRequest r;
    r.Model = "m";
    c.fill(r);
    auto text = json::Marshal(r);
    // An assertion rather than an expectation, because the next line dereferences the result and
    // needs a value in it.
    ASSERT_THAT(text, IsOk());
    EXPECT_EQ(*text, c.want);
  }
}

TEST(MessagesRequestJSON, UnwritableValuesFailTheWholeRequest) {
  struct Case {
    const char* name;
    std::function<void(MessagesRequest&)> fill;
  };
  // One bad value nested in the request is enough to refuse all of it. "{" is an unfinished
  // document, and JSON has no way to write NaN or infinity.
  const Case cases[] = {
      {"schema that is not JSON", [](MessagesRequest& r) { r.Tools = std::vector<ToolDef>{{"t", "", json::Raw("{")}}; }},
      {"NaN temperature", [](MessagesRequest& r) { r.Temperature = std::nan(""); }},
      {"infinite temperature", [](MessagesRequest& r) { r.Temperature = std::numeric_limits<double>::infinity(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessagesRequest r;
    c.fill(r);
    EXPECT_FALSE(json::Marshal(r));
  }
}

TEST(EventJSON, ReadsStreamEvents) {
  // Builds an expected Event with only Type set, then lets the callback fill the rest. The default
  // nullptr makes an empty std::function, which tests false and must not be called.
  auto withType = [](std::string type, std::function<void(Event&)> more = nullptr) {
    Event e;
    e.Type = std::move(type);
    if (more) more(e);
    return e;
  };
  struct Case {
    const char* name;
    std::string input;
    Event want;
  };
  const Case cases[] = {
      {"message_start with usage",
       R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"M",)"
       R"("stop_reason":null,"usage":{"input_tokens":12,"output_tokens":1,"cache_read_input_tokens":4,)"
       R"("cache_creation_input_tokens":2}}})",
       withType("message_start",
                [](Event& e) {
                  // The null stop_reason reads as an empty string. Usage takes its counts in the
                  // order input, output, cache read, cache creation: 12, 1, 4, 2.
                  e.Message = MessageEnvelope{"msg_1", "message", "assistant", "M", "", Usage{12, 1, 4, 2}};
                })},
      {"content_block_start keeps the input as received",
       R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t1","name":"get",)"
       R"("input":{"a": [1, 2]}}})",
       withType("content_block_start",
                [](Event& e) {
                  e.Index = 2;
                  // The spaces in {"a": [1, 2]} survive reading, whereas writing a request
                  // compacts raw JSON.
                  e.ContentBlock = BlockStart{"tool_use", "", "", "t1", "get", json::Raw(R"({"a": [1, 2]})")};
                })},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})",
       withType("content_block_delta",
                [](Event& e) {
                  e.Index = 1;
                  // Unescaping turns {\"a\" into {"a", a fragment that is not complete JSON, so it
                  // is compared as plain text.
                  e.Delta = BlockDelta{"input_json_delta", "", "", R"({"a")", "", "", ""};
                })},
      {"message_delta with usage",
       R"({"type":"message_delta","delta":{"stop_reason":"stop_sequence","stop_sequence":"END"},)"
       R"("usage":{"output_tokens":7}})",
       withType("message_delta",
                [](Event& e) {
                  e.Delta = BlockDelta{"", "", "", "", "", "stop_sequence", "END"};
                  // Only output_tokens is in the input; the counts that are missing read as 0.
                  e.Usage = anthropic::Usage{0, 7, 0, 0};
                })},
      {"error", R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
       withType("error", [](Event& e) { e.Error = ErrorBody{"overloaded_error", "busy"}; })},
      {"index missing is 0 and a null delta is absent", R"({"type":"content_block_stop","delta":null})",
       withType("content_block_stop")},
      {"members not listed are ignored", R"({"type":"ping","extra":{"deep":[1,{"x":null}]},"index":3})",
       withType("ping", [](Event& e) { e.Index = 3; })},
      {"keys match without regard to case", R"({"Type":"ping","INDEX":4})",
       withType("ping", [](Event& e) { e.Index = 4; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event got;
    auto st = json::Unmarshal(c.input, got);
    ASSERT_THAT(st, IsOk());
    // The streamed text is evaluated only when the comparison fails, so Marshal does not run for a
    // passing case.
    EXPECT_EQ(got, c.want) << *json::Marshal(got);
  }
}

TEST(EventJSON, WrongTypesFailTheWholeEvent) {
  // The numbers show that an index must be written as an integer: 1e3 is refused although its
  // value is whole. The last two inputs are an array at the top level and an object without its
  // closing brace.
  const char* inputs[] = {
      R"({"type":"content_block_stop","index":1.5})",
      R"({"type":"content_block_stop","index":1e3})",
      R"({"type":"content_block_stop","index":"1"})",
      R"({"type":1})",
      R"({"type":"content_block_delta","delta":"text"})",
      R"({"type":"message_delta","usage":{"output_tokens":true}})",
      R"(["type"])",
      R"({"type":"ping")",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    Event got;
    EXPECT_FALSE(json::Unmarshal(input, got));
  }
}

}  // namespace
}  // namespace anthropic
