/*
 * Checks the command line, the request built from it and the tools-file reader. Arguments go
 * through parse to ParseArgs, and the Options that come back feed StreamParams, so the request
 * tests cover both steps at once. Results are marshalled and compared as text, which pins member
 * order and escaping as well as values. The tools tests write a real file first, since LoadTools
 * takes a path.
 */
#include "tools/orvane-turn/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "core/json/fields.h"
#include "core/testing/status_matchers.h"

namespace turncli {
namespace {

using core::test::FailsWith;
using core::test::IsOk;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// The vector lets a test write its arguments as a braced list. It lives until ParseArgs returns,
// and Options holds std::string members, so the result may outlive it.
core::Result<Options> parse(std::vector<std::string_view> args) { return ParseArgs(args); }

TEST(ParseArgs, RejectsBadArguments) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::string want;
  };
  // strtoll and strtod would accept "+5" and "inf", so these cases hold the parser to a stricter
  // form. An explicit budget of 0 is refused even though 0 is the field's default for thinking
  // off.
  const Case cases[] = {
      {"no prompt", {"--model", "m"}, "--prompt is required"},
      {"unknown", {"--prompt", "x", "--frobnicate"}, R"(unexpected argument "--frobnicate")"},
      {"positional", {"--prompt", "x", "extra"}, R"(unexpected argument "extra")"},
      {"missing value", {"--prompt"}, "--prompt needs a value"},
      {"zero budget", {"--prompt", "x", "--thinking-budget", "0"},
       R"(--thinking-budget wants a positive integer, got "0")"},
      {"fraction of tokens", {"--prompt", "x", "--max-tokens", "1.5"},
       R"(--max-tokens wants a positive integer, got "1.5")"},
      {"plus sign", {"--prompt", "x", "--max-tokens", "+5"}, R"(--max-tokens wants a positive integer, got "+5")"},
      {"temperature text", {"--prompt", "x", "--temperature", "warm"}, R"(--temperature wants a number, got "warm")"},
      {"temperature inf", {"--prompt", "x", "--temperature", "inf"}, R"(--temperature wants a number, got "inf")"},
      {"empty model", {"--prompt", "x", "--model", ""}, R"(--model wants a model id, got "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = parse(c.args);
    EXPECT_THAT(o, FailsWith(c.want));
  }
}

// Neither call gives --prompt, whose absence otherwise fails with "--prompt is required"; these
// two flags have to lift that rule.
TEST(ParseArgs, HelpAndVersionNeedNoPrompt) {
  auto help = parse({"--help"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->Help);
  auto version = parse({"--version"});
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->Version);
}

// The whole request as the plugin receives it: the members the host's turn
// request names, a text block each for the system prompt and the message.
TEST(StreamParams, CarriesEveryOption) {
  auto o = parse({"--prompt", "Hi <there>", "--system", "Be brief", "--model", "MiniMax-M2.7-highspeed",
                  "--max-tokens", "2048", "--temperature", "0.7", "--thinking-budget", "1024", "--stream-id", "s-1",
                  "--json"});
  ASSERT_THAT(o, IsOk());
  // This list does not pass through LoadTools, so the bare {"name":"t"} expected below shows that
  // StreamParams adds no description or schema itself.
  json::Value tools(json::Value::Array{json::Object{{"name", json::Value("t")}}});
  auto params = StreamParams(*o, tools);
  ASSERT_TRUE(params);
  auto text = json::Marshal(*params);
  ASSERT_TRUE(text);
  // The model appears twice, beside the request and inside it. --json leaves no trace here because
  // it concerns the host's output, not the request.
  EXPECT_EQ(*text,
            R"({"model":"MiniMax-M2.7-highspeed","request":{"max_tokens":2048,"messages":[{"content":)"
            R"([{"text":"Hi \u003cthere\u003e","type":"text"}],"role":"user"}],"model":"MiniMax-M2.7-highspeed",)"
            R"("system":[{"text":"Be brief","type":"text"}],"temperature":0.7,)"
            R"("thinking":{"budget_tokens":1024,"enabled":true},"tools":[{"name":"t"}]},"stream_id":"s-1"})");
}

// A max_tokens of 0 and an empty system list are still sent; temperature, thinking and tools drop
// out.
TEST(StreamParams, DefaultsLeaveOptionalMembersOut) {
  auto o = parse({"--prompt", "x"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Model, "MiniMax-M2.7");
  auto params = StreamParams(*o, json::Value());
  ASSERT_TRUE(params);
  auto text = json::Marshal(*params);
  ASSERT_TRUE(text);
  // A made-up stream id; the rest is fixed.
  const std::string head =
      R"({"model":"MiniMax-M2.7","request":{"max_tokens":0,"messages":[{"content":[{"text":"x","type":"text"}],)"
      R"("role":"user"}],"model":"MiniMax-M2.7","system":[]},"stream_id":"turn-)";
  // The prefix runs on from the system list to the stream id, so a stray optional member between
  // them would fail here too.
  EXPECT_EQ(text->substr(0, head.size()), head) << *text;
  EXPECT_NE(NewStreamID(), NewStreamID());
}

class ToolsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("orvane-turn-tools-" + std::to_string(::getpid()) + ".json");
  }
  void TearDown() override { fs::remove(path_); }
  // The temporary stream closes at the end of its statement, so the content is flushed before
  // LoadTools opens the path. Opening truncates, so a loop can reuse the file.
  std::string write(const std::string& content) {
    std::ofstream(path_, std::ios::binary) << content;
    return path_.string();
  }
  fs::path path_;
};

TEST_F(ToolsFile, ReadsToolsAndFillsAMissingSchema) {
  auto tools = LoadTools(write(R"([{"name":"a","description":"d","input_schema":{ "type" : "object" }},
                                   {"name":"b"}])"));
  ASSERT_THAT(tools, IsOk());
  auto text = json::Marshal(*tools);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([{"name":"a","description":"d","input_schema":{"type":"object"}},)"
                   R"({"name":"b","description":"","input_schema":{"type":"object"}}])");
}

TEST_F(ToolsFile, RejectsWhatIsNotAToolList) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantSuffix;
  };
  // Tools are counted from 0, so the second entry, which has a description and no name, is "tool
  // 1".
  const Case cases[] = {
      {"object", R"({"name":"a"})", ""},
      {"nameless", R"([{"name":"a"},{"description":"d"}])", ": tool 1: name is required"},
      {"not json", "[{", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tools = LoadTools(write(c.content));
    EXPECT_THAT(tools, FailsWith(AllOf(StartsWith("tools file " + path_.string()), EndsWith(c.wantSuffix))));
  }
  auto missing = LoadTools((path_.string() + ".absent"));
  EXPECT_THAT(missing, FailsWith("tools file " + path_.string() + ".absent: no such file or directory"));
}

}  // namespace
}  // namespace turncli
