/*
 * Feeds the renderer hand-written events and compares what reaches each stream. render runs a list
 * of events through a fresh Renderer with recording writers, calls Finish and returns both outputs
 * with the two flags. One turn, kTurn, is rendered both plain and for a terminal, so the two
 * expected texts show what the style alone changes. The log and failure tests build their own
 * Renderer, because they call methods other than Event.
 */
#include "tools/orvane-turn/render.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/fakes/fakes.h"

namespace turncli {
namespace {

struct Rendered {
  std::string out;
  std::string err;
  bool sawError;
  bool sawEnd;
};

Rendered render(Style style, const std::vector<std::string>& events) {
  fakes::RecordingWriter out;
  fakes::RecordingWriter err;
  Renderer r(out, err, style);
  for (const std::string& e : events) r.Event(json::Raw(e));
  // Finish comes before the outputs are read, as a list of events may stop inside an open section.
  r.Finish();
  return {out.Data(), err.Data(), r.SawError(), r.SawEnd()};
}

// Thinking split across deltas mid-line, then text, then a tool call whose
// arguments come in pieces: the shape of a real turn.
const std::vector<std::string> kTurn = {
    R"({"type":"message_start"})",
    R"({"type":"thinking_delta","thinking":"Two li"})",
    R"({"type":"thinking_delta","thinking":"nes\nof thought."})",
    R"({"type":"thinking_end","signature":"c2ln"})",
    R"({"type":"text_delta","text":"Checking."})",
    R"({"type":"tool_call_start","tool_call_id":"toolu_1","tool_name":"get_weather"})",
    R"({"type":"tool_call_delta","tool_call_id":"toolu_1","tool_name":"get_weather","partial_json":""})",
    R"({"type":"tool_call_delta","tool_call_id":"toolu_1","tool_name":"get_weather","partial_json":"{\"location\":"})",
    R"({"type":"tool_call_delta","tool_call_id":"toolu_1","tool_name":"get_weather","partial_json":" \"Paris\"}"})",
    R"({"type":"tool_call_end","tool_call_id":"toolu_1","tool_name":"get_weather"})",
    R"({"type":"message_end","stop_reason":"tool_use","usage":{"input_tokens":12,"output_tokens":34,"cache_read_tokens":5}})",
};

// The first line of thinking spans two deltas and still gets one prefix. The empty first argument
// piece leaves no mark, and the others are joined on one line when the tool section closes.
TEST(Renderer, PlainOutputPrefixesThinkingAndShowsToolCallsWhole) {
  Rendered got = render(Style{}, kTurn);
  EXPECT_EQ(got.out,
            "thinking> Two lines\n"
            "thinking> of thought.\n"
            "\n"
            "Checking.\n"
            "\n"
            "tool call: get_weather (toolu_1)\n"
            "  arguments: {\"location\": \"Paris\"}\n"
            "\n"
            "stop: tool_use  tokens: 12 in, 34 out, 5 cache read\n");
  EXPECT_EQ(got.err, "");
  EXPECT_FALSE(got.sawError);
  EXPECT_TRUE(got.sawEnd);
}

// The reset comes before the line feed, so the dimming ends with the thought. The arguments line
// matches plain mode because the pieces follow one another after a single label.
TEST(Renderer, TerminalOutputDimsThinkingAndStreamsArguments) {
  Style style;
  style.Terminal = true;
  Rendered got = render(style, kTurn);
  EXPECT_EQ(got.out,
            "\x1b[2;3mTwo lines\nof thought.\x1b[0m\n"
            "\n"
            "Checking.\n"
            "\n"
            "\x1b[1;36mtool call get_weather\x1b[0m\x1b[2m (toolu_1)\x1b[0m\n"
            "  arguments: {\"location\": \"Paris\"}\n"
            "\n"
            "\x1b[2mstop: tool_use  tokens: 12 in, 34 out, 5 cache read\x1b[0m\n");
}

TEST(Renderer, JSONLinesAreCompactAndInOrder) {
  Style style;
  style.JSON = true;
  Rendered got = render(style, {R"({ "type" : "message_start" })", R"({"type":"text_delta","text":"a\nb"})"});
  // The line feed inside the text stays escaped, so one event is one line; the spaces in the first
  // event are gone.
  EXPECT_EQ(got.out, "{\"type\":\"message_start\"}\n{\"type\":\"text_delta\",\"text\":\"a\\nb\"}\n");
  EXPECT_FALSE(got.sawEnd);
}

TEST(Renderer, ErrorsGoToTheErrorStreamAndAreRemembered) {
  struct Case {
    const char* name;
    Style style;
    std::vector<std::string> events;
    std::string wantOut;
    std::string wantErr;
  };
  Style json;
  json.JSON = true;
  const Case cases[] = {
      {"error event mid-text",
       Style{},
       {R"({"type":"text_delta","text":"Half"})",
        R"({"type":"error","error":{"code":"overloaded_error","message":"Overloaded","retryable":true}})"},
       "Half\n",
       "orvane-turn: stream error: overloaded_error: Overloaded (retryable)\n"},
      {"error event without code", Style{}, {R"({"type":"error","error":{"message":"cut"}})"}, "",
       "orvane-turn: stream error: cut\n"},
      {"error event in json mode",
       json,
       {R"({"type":"error","error":{"message":"cut"}})"},
       "{\"type\":\"error\",\"error\":{\"message\":\"cut\"}}\n",
       "orvane-turn: stream error: cut\n"},
      {"unreadable event", Style{}, {R"({"type":7})"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rendered got = render(c.style, c.events);
    EXPECT_TRUE(got.sawError);
    EXPECT_EQ(got.out, c.wantOut);
    // {"type":7} is valid JSON with a number where a string belongs, so decoding fails. Its
    // message ends in the decoder's own words, and rfind from position 0 checks just the
    // beginning.
    if (c.wantErr.empty()) {
      EXPECT_EQ(got.err.rfind("orvane-turn: unreadable stream event: ", 0), 0u) << got.err;
    } else {
      EXPECT_EQ(got.err, c.wantErr);
    }
  }
}

TEST(Renderer, LogsAreBriefUnlessVerbose) {
  const std::string params = R"({"attrs":{"base":"http://x","max_tokens_default":4096},"level":"info",)"
                             R"("msg":"minimax provider initialized"})";
  // The same record is logged both times, so the attributes are the sole difference. out stays
  // empty because leave finds no open section to finish.
  for (bool verbose : {false, true}) {
    fakes::RecordingWriter out;
    fakes::RecordingWriter err;
    Style style;
    style.Verbose = verbose;
    Renderer r(out, err, style);
    r.Log(json::Raw(params));
    EXPECT_EQ(out.Data(), "");
    EXPECT_EQ(err.Data(), verbose ? "plugin [info] minimax provider initialized "
                                    "{\"base\":\"http://x\",\"max_tokens_default\":4096}\n"
                                  : "plugin [info] minimax provider initialized\n");
  }
}

// A failure in the middle of dim thinking must leave the terminal plain.
TEST(Renderer, FailureClosesTheOpenSection) {
  fakes::RecordingWriter out;
  fakes::RecordingWriter err;
  Style style;
  style.Terminal = true;
  Renderer r(out, err, style);
  r.Event(json::Raw(R"({"type":"thinking_delta","thinking":"hmm"})"));
  // No Finish follows, so the reset and the line feed in out come from Failure's own call to
  // leave.
  r.Failure("interrupted");
  EXPECT_EQ(out.Data(), "\x1b[2;3mhmm\x1b[0m\n");
  EXPECT_EQ(err.Data(), "orvane-turn: interrupted\n");
}

}  // namespace
}  // namespace turncli
