/*
 * Checks both directions of the translation by comparing JSON text. Request tests decode a turn
 * from JSON, convert it and compare the encoded bytes, so key order and left-out fields are part
 * of what is checked. Event tests feed a list of API events through one Translator and compare the
 * encoded canonical events, which also shows which inputs yield nothing. Two small block classes
 * reach the fallback for kinds without a mapping, and the last test checks that events already
 * handed out stay unchanged as the translator moves on.
 */
#include "translate/translate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json/fields.h"
#include "core/testing/status_matchers.h"

namespace translate {
namespace {

using core::test::IsOk;

// Runs the whole path from turn JSON to request bytes. The defaults for model and limit differ
// from what the cases put in their turns, so a value taken from the wrong side shows up in the
// result.
std::string requestBytes(std::string_view turnJSON, std::string_view model = "MiniMax-M2.7",
                         int64_t defaultMax = 4096) {
  canonical::TurnRequest req;
  auto st = json::Unmarshal(turnJSON, req);
  EXPECT_THAT(st, IsOk());
  auto out = CanonicalToAnthropic(req, model, defaultMax);
  EXPECT_TRUE(out);
  out->Stream = true;  // as the client sends it
  auto text = json::Marshal(*out);
  // The failure text is returned in place of the body, so the caller's comparison fails and prints
  // the reason.
  if (!text) return "marshal failed: " + text.error().Message();
  return *text;
}

// Expected strings are compared byte for byte. Request fields follow one fixed order, while the
// keys inside content objects are alphabetical, as in "text" before "type", whatever order the
// input used. A new request field or a change of order will break many cases at once.
TEST(CanonicalToAnthropic, WritesTheExactRequestBody) {
  struct Case {
    const char* name;
    std::string_view turn;
    std::string_view want;
  };
  // Most cases pin down the difference between absent, empty and null. A limit of 1 passes the
  // "greater than 0" test and is kept, while -5 gives 4096. Messages of [] come out as null, but
  // empty stop sequences and tools disappear. A tool use without input gets {}, one with input
  // null keeps null, and { "q" : [1, 2] } loses its spaces. In the nested case t2 holds t3, which
  // holds "deep", so blockToAnthropic runs three levels down.
  const Case cases[] = {
      {"empty request: messages null, default limit",
       R"({})",
       R"({"model":"MiniMax-M2.7","messages":null,"max_tokens":4096,"stream":true})"},
      {"request model ignored, limit 1 kept, temperature kept",
       R"({"model":"other","max_tokens":1,"temperature":0.7,"messages":[]})",
       R"({"model":"MiniMax-M2.7","messages":null,"max_tokens":1,"temperature":0.7,"stream":true})"},
      {"negative limit takes the default, zero temperature left out",
       R"({"max_tokens":-5,"temperature":0})",
       R"({"model":"MiniMax-M2.7","messages":null,"max_tokens":4096,"stream":true})"},
      {"system as a list of content objects, cache hint kept",
       R"({"system":[{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}]})",
       R"({"model":"MiniMax-M2.7","system":[{"cache_control":{"type":"ephemeral"},"text":"be brief","type":"text"}],"messages":null,"max_tokens":4096,"stream":true})"},
      {"message without blocks has null content; other roles unchanged",
       R"({"messages":[{"role":"system"},{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
       R"({"model":"MiniMax-M2.7","messages":[{"role":"system","content":null},{"role":"user","content":[{"text":"hi","type":"text"}]}],"max_tokens":4096,"stream":true})"},
      {"tool use input: empty becomes {}, null stays null, JSON kept compact",
       R"({"messages":[{"role":"assistant","content":[
           {"type":"tool_use","id":"t1","name":"a"},
           {"type":"tool_use","id":"t2","name":"b","input":null},
           {"type":"tool_use","id":"t3","name":"c","input":{ "q" : [1, 2] }}]}]})",
       R"({"model":"MiniMax-M2.7","messages":[{"role":"assistant","content":[{"id":"t1","input":{},"name":"a","type":"tool_use"},{"id":"t2","input":null,"name":"b","type":"tool_use"},{"id":"t3","input":{"q":[1,2]},"name":"c","type":"tool_use"}]}],"max_tokens":4096,"stream":true})"},
      {"thinking block keeps an empty signature",
       R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"hmm"}]}]})",
       R"({"model":"MiniMax-M2.7","messages":[{"role":"assistant","content":[{"signature":"","thinking":"hmm","type":"thinking"}]}],"max_tokens":4096,"stream":true})"},
      {"tool results: empty content [], is_error only when true, nested recursively",
       R"({"messages":[{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"t1"},
           {"type":"tool_result","tool_use_id":"t2","is_error":true,"content":[
              {"type":"text","text":"x"},
              {"type":"tool_result","tool_use_id":"t3","content":[{"type":"text","text":"deep"}]}]}]}]})",
       R"({"model":"MiniMax-M2.7","messages":[{"role":"user","content":[{"content":[],"tool_use_id":"t1","type":"tool_result"},{"content":[{"text":"x","type":"text"},{"content":[{"text":"deep","type":"text"}],"tool_use_id":"t3","type":"tool_result"}],"is_error":true,"tool_use_id":"t2","type":"tool_result"}]}],"max_tokens":4096,"stream":true})"},
      {"tools: empty description left out, absent schema null; choice and stops carried",
       R"({"tools":[{"name":"a","description":"","input_schema":{"type":"object"}},{"name":"b","description":"d"}],
           "tool_choice":{"type":"tool","name":"a"},"stop_sequences":["END"]})",
       R"({"model":"MiniMax-M2.7","messages":null,"max_tokens":4096,"stop_sequences":["END"],"tools":[{"name":"a","input_schema":{"type":"object"}},{"name":"b","description":"d","input_schema":null}],"tool_choice":{"type":"tool","name":"a"},"stream":true})"},
      {"thinking enabled with budget",
       R"({"thinking":{"enabled":true,"budget_tokens":2048}})",
       R"({"model":"MiniMax-M2.7","messages":null,"max_tokens":4096,"thinking":{"type":"enabled","budget_tokens":2048},"stream":true})"},
      {"thinking disabled keeps its budget; zero budget left out",
       R"({"thinking":{"enabled":false,"budget_tokens":1024}})",
       R"({"model":"MiniMax-M2.7","messages":null,"max_tokens":4096,"thinking":{"type":"disabled","budget_tokens":1024},"stream":true})"},
      {"disabled without budget",
       R"({"thinking":{"enabled":false}})",
       R"({"model":"MiniMax-M2.7","messages":null,"max_tokens":4096,"thinking":{"type":"disabled"},"stream":true})"},
      {"empty stop sequences and tools left out",
       R"({"stop_sequences":[],"tools":[]})",
       R"({"model":"MiniMax-M2.7","messages":null,"max_tokens":4096,"stream":true})"},
  };
  for (const Case& c : cases) {
    // Names the case in any failure below, since the cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requestBytes(c.turn), c.want);
  }
}

// Neither the model name nor the default limit is checked or corrected on the way through.
TEST(CanonicalToAnthropic, ModelAndDefaultComeFromTheCaller) {
  // The turn names a model, but the argument wins. It gives no limit, so the default applies, and
  // a default of 0 is written as 0.
  EXPECT_EQ(requestBytes(R"({"model":"MiniMax-M2.7"})", "not-in-the-list", 0),
            R"({"model":"not-in-the-list","messages":null,"max_tokens":0,"stream":true})");
  // A negative default also goes out as given; only the request's own limit is tested against 0.
  EXPECT_EQ(requestBytes(R"({})", "m", -3), R"({"model":"m","messages":null,"max_tokens":-3,"stream":true})");
}

// Conversion succeeds with values JSON cannot hold, and the error appears at Marshal. Code that
// calls CanonicalToAnthropic must therefore still check the encoding step.
TEST(CanonicalToAnthropic, UnwritableValuesFailOnlyWhenEncoded) {
  canonical::TurnRequest req;
  // NaN differs from every number, 0 included, so the "not 0" test lets it through to the output.
  req.Temperature = std::numeric_limits<double>::quiet_NaN();
  auto out = CanonicalToAnthropic(req, "m", 1);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->Temperature);
  // JSON has no way to write NaN, so encoding is where it fails.
  EXPECT_FALSE(json::Marshal(*out));

  canonical::TurnRequest neg;
  // Negative zero compares equal to 0, so it counts as unset and the temperature is left out, just
  // like a plain 0.
  neg.Temperature = -0.0;
  EXPECT_FALSE(CanonicalToAnthropic(neg, "m", 1)->Temperature);

  canonical::TurnRequest bad;
  // Decoding a valid schema first gives a tool to edit. The broken text is put in afterwards
  // because malformed JSON would not get through the decoder.
  ASSERT_TRUE(json::Unmarshal(R"({"tools":[{"name":"a","input_schema":{}}]})", bad));
  (*bad.Tools)[0].InputSchema = json::Raw("{not json");
  auto badOut = CanonicalToAnthropic(bad, "m", 1);
  ASSERT_TRUE(badOut);
  // The schema is carried over unread, so its bad syntax is noticed only when the request is
  // written.
  EXPECT_FALSE(json::Marshal(*badOut));
}

// A block kind the decoder never makes goes through its own JSON form.
class OpaqueBlock final : public canonical::Block {
 public:
  // Leaves WriteJSON as inherited, for which encoding fails. That is what leads viaJSON to its
  // placeholder text.
  canonical::BlockType BlockType() const override { return "opaque"; }
};

// A kind with a JSON form of its own, which may or may not be an object.
class ImageBlock final : public canonical::Block {
 public:
  // The text passed in becomes the block's whole JSON form, so one class can stand for an object,
  // an array or null.
  explicit ImageBlock(std::string form) : form_(std::move(form)) {}
  canonical::BlockType BlockType() const override { return "image"; }
  core::Status WriteJSON(json::Encoder& e) const override { return e.RawText(form_); }

 private:
  std::string form_;
};

// Covers the three results viaJSON can give for a block that encodes: an object, a text block
// holding the JSON, or nothing.
TEST(BlockToAnthropic, OtherKindsGoThroughTheirJSONForm) {
  auto image = blockToAnthropic(std::make_shared<ImageBlock>(R"({"type":"image","source":{"data":"AAA","type":"base64"}})"));
  ASSERT_TRUE(image);
  // The object is taken over whole, with its nested source intact. Its keys come back in
  // alphabetical order, so source now precedes type.
  EXPECT_EQ(*json::Marshal(*image), R"({"source":{"data":"AAA","type":"base64"},"type":"image"})");

  auto notObject = blockToAnthropic(std::make_shared<ImageBlock>(R"(["a", 1])"));
  ASSERT_TRUE(notObject);
  // An array cannot be a content object, so its JSON becomes the text. The space after the comma
  // is gone because the block is encoded in compact form before it is wrapped, and the quotes are
  // escaped by the second encoding.
  EXPECT_EQ(*json::Marshal(*notObject), R"({"text":"[\"a\",1]","type":"text"})");

  // A block that exists but writes as null is treated like a missing block.
  EXPECT_FALSE(blockToAnthropic(std::make_shared<ImageBlock>("null")));
}

TEST(BlockToAnthropic, OtherKindsAndAbsentBlocks) {
  // A null pointer is accepted: it encodes as null and so gives an absent object.
  auto absent = blockToAnthropic(nullptr);
  EXPECT_FALSE(absent);

  auto opaque = blockToAnthropic(std::make_shared<OpaqueBlock>());
  ASSERT_TRUE(opaque);
  auto text = json::Marshal(*opaque);
  ASSERT_TRUE(text);
  // The name is the demangled one, with its namespaces, in the spelling the Itanium C++ ABI
  // demangler uses for an anonymous namespace. Moving or renaming OpaqueBlock changes this string.
  EXPECT_EQ(*text, R"({"text":"[unsupported block: translate::(anonymous namespace)::OpaqueBlock]","type":"text"})");

  // An absent block in a message is written as null in its list.
  canonical::TurnRequest req;
  canonical::Message m;
  m.Role = "user";
  // Braces around nullptr give a list of one null block, not an empty list. An empty list would
  // leave the content unset and print null where [null] is expected.
  m.Content = std::vector<canonical::BlockPtr>{nullptr};
  req.Messages = std::vector<canonical::Message>{m};
  auto out = CanonicalToAnthropic(req, "m", 1);
  ASSERT_TRUE(out);
  // Stream is false here because the conversion does not set it; requestBytes turns it on by hand.
  EXPECT_EQ(*json::Marshal(*out), R"({"model":"m","messages":[{"role":"user","content":[null]}],"max_tokens":1,"stream":false})");
}

// ---- events ----

std::vector<std::string> translateAll(Translator& t, const std::vector<std::string_view>& events) {
  // Decodes and translates the events one after another with the same translator, so state from
  // earlier events affects later ones. Outputs are joined into one flat list, in which an event
  // that yields nothing leaves no trace.
  std::vector<std::string> out;
  for (std::string_view text : events) {
    anthropic::Event ev;
    auto st = json::Unmarshal(text, ev);
    EXPECT_TRUE(st) << text;
    for (const canonical::TurnEvent& te : t.Translate(ev)) out.push_back(*json::Marshal(te));
  }
  return out;
}

// Starts from a fresh translator, so no case sees blocks, reasons or usage left by another.
std::vector<std::string> translateAll(const std::vector<std::string_view>& events) {
  Translator t = NewTranslator();
  return translateAll(t, events);
}

// Plays complete streams from start to end, the way a real reply arrives, including one cut short
// by an error.
TEST(Translator, WholeTurns) {
  struct Case {
    const char* name;
    std::vector<std::string_view> in;
    std::vector<std::string> want;
  };
  // In the first case eight API events give four canonical ones: the empty text start, the ping,
  // the block stop and the message_delta yield nothing themselves. In the second, the signature is
  // held back until thinking_end, and the "Yes" inside the block start becomes a delta. In the
  // third, the empty piece of input still yields an event, written without partial_json. In the
  // last, input goes from 25 to 0 because the later usage replaces the first whole.
  const Case cases[] = {
      {"a text reply",
       {R"({"type":"message_start","message":{"id":"m1","type":"message","role":"assistant","model":"MiniMax-M2.7","content":[],"stop_reason":null,"usage":{"input_tokens":12,"output_tokens":1}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"ping"})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":", world"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":12,"output_tokens":5}})",
        R"({"type":"message_stop"})"},
       {R"({"type":"message_start"})", R"({"type":"text_delta","text":"Hello"})",
        R"({"type":"text_delta","text":", world"})",
        R"({"type":"message_end","stop_reason":"end_turn","usage":{"input_tokens":12,"output_tokens":5}})"}},
      {"thinking, a signature just before the stop, then the answer",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":30}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me think"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":" about it."}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig-1"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":"Yes"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"."}})",
        R"({"type":"content_block_stop","index":1})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":30,"output_tokens":9,"cache_read_input_tokens":4,"cache_creation_input_tokens":2}})",
        R"({"type":"message_stop"})"},
       {R"({"type":"message_start"})", R"({"type":"thinking_delta","thinking":"Let me think"})",
        R"({"type":"thinking_delta","thinking":" about it."})", R"({"type":"thinking_end","signature":"sig-1"})",
        R"({"type":"text_delta","text":"Yes"})", R"({"type":"text_delta","text":"."})",
        R"({"type":"message_end","stop_reason":"end_turn","usage":{"input_tokens":30,"output_tokens":9,"cache_read_tokens":4,"cache_write_tokens":2}})"}},
      {"a tool call whose input arrives in pieces",
       {R"({"type":"message_start","message":{}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"city\":"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"\"Paris\"}"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":20}})",
        R"({"type":"message_stop"})"},
       {R"({"type":"message_start"})", R"({"type":"tool_call_start","tool_call_id":"toolu_1","tool_name":"get_weather"})",
        R"({"type":"tool_call_delta","tool_call_id":"toolu_1","tool_name":"get_weather"})",
        R"({"type":"tool_call_delta","tool_call_id":"toolu_1","tool_name":"get_weather","partial_json":"{\"city\":"})",
        R"({"type":"tool_call_delta","tool_call_id":"toolu_1","tool_name":"get_weather","partial_json":"\"Paris\"}"})",
        R"({"type":"tool_call_end","tool_call_id":"toolu_1","tool_name":"get_weather"})",
        R"({"type":"message_end","stop_reason":"tool_use","usage":{"input_tokens":0,"output_tokens":20}})"}},
      {"an error in the middle of a text reply",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Par"}})",
        R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
       {R"({"type":"message_start"})", R"({"type":"text_delta","text":"Par"})",
        R"({"type":"error","error":{"code":"overloaded_error","message":"Overloaded"}})"}},
      {"usage replaced whole by the later usage",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":25,"cache_read_input_tokens":7}}})",
        R"({"type":"message_delta","delta":{},"usage":{"output_tokens":40}})", R"({"type":"message_stop"})"},
       {R"({"type":"message_start"})", R"({"type":"message_end","usage":{"input_tokens":0,"output_tokens":40}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the full lists checks order and number as well as content, so an extra event fails
    // the case too.
    EXPECT_EQ(translateAll(c.in), c.want);
  }
}

// Uses short event sequences, many of them incomplete or out of order, to fix what the translator
// does when a stream does not follow the usual pattern.
TEST(Translator, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<std::string_view> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"message_start without message or usage keeps the usage",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":5}}})", R"({"type":"message_start"})",
        R"({"type":"message_start","message":{}})", R"({"type":"message_stop"})"},
       {R"({"type":"message_start"})", R"({"type":"message_start"})", R"({"type":"message_start"})",
        R"({"type":"message_end","usage":{"input_tokens":5,"output_tokens":0}})"}},
      {"empty stop reason keeps the earlier one; unknown words unchanged",
       {R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})",
        R"({"type":"message_delta","delta":{"stop_reason":""}})", R"({"type":"message_delta"})",
        R"({"type":"message_stop"})", R"({"type":"message_stop"})"},
       {R"({"type":"message_end","stop_reason":"refusal","usage":{"input_tokens":0,"output_tokens":0}})",
        R"({"type":"message_end","stop_reason":"refusal","usage":{"input_tokens":0,"output_tokens":0}})"}},
      {"text start with empty text yields nothing; deltas need no state",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":9,"delta":{"type":"text_delta","text":""}})",
        R"({"type":"content_block_delta","index":9,"delta":{"type":"thinking_delta","thinking":"t"}})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":"first"}})"},
       {R"({"type":"text_delta"})", R"({"type":"thinking_delta","thinking":"t"})",
        R"({"type":"thinking_delta","thinking":"first"})"}},
      {"input and signature deltas and stops for unknown indexes yield nothing",
       {R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{"}})",
        R"({"type":"content_block_delta","index":3,"delta":{"type":"signature_delta","signature":"s"}})",
        R"({"type":"content_block_stop","index":3})", R"({"type":"content_block_start","index":3})",
        R"({"type":"content_block_delta","index":3})",
        R"({"type":"content_block_delta","index":3,"delta":{"type":"citations_delta"}})"},
       {}},
      {"two signatures: the second wins; a text stop yields nothing and a second stop nothing",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"a"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"b"}})",
        R"({"type":"content_block_stop","index":0})", R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_stop","index":1})", R"({"type":"content_block_stop","index":1})"},
       {R"({"type":"thinking_end","signature":"b"})"}},
      {"thinking without signature ends with the start's name; a restarted index replaces silently",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"x","name":"old"}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","name":"n"}})",
        R"({"type":"content_block_stop","index":0})"},
       {R"({"type":"tool_call_start","tool_call_id":"x","tool_name":"old"})", R"({"type":"thinking_end","signature":"n"})"}},
      {"tool call with empty id and name; input delta on a text block uses its state",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1"}})"},
       {R"({"type":"tool_call_start"})", R"({"type":"tool_call_delta","partial_json":"{}"})", R"({"type":"tool_call_end"})",
        R"({"type":"tool_call_delta","partial_json":"1"})"}},
      {"error without body, and with an empty type",
       {R"({"type":"error"})", R"({"type":"error","error":{"type":"","message":""}})",
        R"({"type":"error","error":{"type":"stream_error","message":"sse scan: unexpected EOF"}})"},
       {R"({"type":"error","error":{"code":"stream_error","message":"unknown"}})", R"({"type":"error","error":{"message":""}})",
        R"({"type":"error","error":{"code":"stream_error","message":"sse scan: unexpected EOF"}})"}},
      {"ping and unknown types yield nothing; type words are case-sensitive",
       {R"({"type":"ping"})", R"({"type":"Message_Stop"})", R"({"type":"something_new","index":1})"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty expected list means that the whole sequence yields no event.
    EXPECT_EQ(translateAll(c.in), c.want);
  }
}

// Events are held by the consumer while the stream goes on, so a message_end that shared its usage
// with the translator would change after delivery.
TEST(Translator, OutputNeverAliasesState) {
  Translator t = NewTranslator();
  anthropic::Event delta;
  ASSERT_TRUE(json::Unmarshal(R"({"type":"message_delta","usage":{"input_tokens":1,"output_tokens":2}})", delta));
  anthropic::Event stop;
  // Setting the type is enough, as the message_stop branch reads nothing else from the event.
  stop.Type = "message_stop";
  // The result is ignored because message_delta only updates the stored usage and yields no event.
  t.Translate(delta);
  auto first = t.Translate(stop);
  ASSERT_EQ(first.size(), 1u);
  // A copy taken before the translator changes, to compare with the original event afterwards.
  const canonical::TurnEvent end = first[0];

  anthropic::Event later;
  // Changes both stored values, the reason from empty to max_tokens and the output count from 2 to
  // 99.
  ASSERT_TRUE(json::Unmarshal(R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":99}})", later));
  t.Translate(later);
  EXPECT_EQ(*json::Marshal(first[0]), *json::Marshal(end));
  // Checks the number itself, because the comparison above would also hold if the event and its
  // copy had both changed together.
  EXPECT_EQ(first[0].Usage->OutputTokens, 2);
  auto second = t.Translate(stop);
  // The second stop sees the new values, which proves that the later message_delta did reach the
  // translator and that the first event stayed the same for the right reason.
  EXPECT_EQ(second[0].Usage->OutputTokens, 99);
  EXPECT_EQ(second[0].StopReason, "max_tokens");
}

}  // namespace
}  // namespace translate
