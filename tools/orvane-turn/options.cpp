/*
 * Turns the command line and its input files into the JSON parameters of one stream request.
 * ParseArgs fills an Options, LoadTools reads and checks the tools file through ReadAll, and
 * StreamParams combines the two; NewStreamID supplies an id when none was given. Failures come
 * back as results whose text names the flag or file concerned, and nothing here prints or exits.
 * The functions share no mutable state, so the order is set only by the data: options first, then
 * tools, then parameters.
 */
#include "tools/orvane-turn/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/format.h"
#include "core/json/fields.h"

namespace turncli {

// Plain text, not built from the parser or the Options defaults: a new flag or a changed default
// has to be edited here too.
const std::string_view kUsage =
    "usage: orvane-turn --prompt TEXT [options]\n"
    "\n"
    "Starts a provider plugin as the Orvane host does, runs one turn through it and\n"
    "shows the stream as it arrives: text as written, thinking set apart, each tool\n"
    "call with its arguments, then the stop reason and token usage.\n"
    "\n"
    "  --prompt TEXT          the user's message; \"-\" reads it from standard input\n"
    "  --system TEXT          a system prompt\n"
    "  --model ID             model to ask for (default MiniMax-M2.7)\n"
    "  --max-tokens N         output-token limit (default: the plugin's)\n"
    "  --temperature X        sampling temperature\n"
    "  --thinking-budget N    turn thinking on with a budget of N tokens\n"
    "  --tools FILE           tools the model may call: a JSON array of\n"
    "                         {\"name\", \"description\", \"input_schema\"}\n"
    "  --stream-id ID         the stream's id (default: made up)\n"
    "  --plugin PATH          the plugin executable (default: the\n"
    "                         orvane-minimax-provider-plugin next to this program,\n"
    "                         else the one on PATH)\n"
    "  --json                 print each stream event as one JSON line\n"
    "  --verbose              show the plugin's log notifications in full\n"
    "  --version, --help\n"
    "\n"
    "The plugin reads its configuration from\n"
    "$ORVANE_PROFILE_ROOT/plugins/orvane-minimax-provider/config.json (profile root\n"
    "~/.orvane by default). Exit status: 0 when the turn ends normally, 1 when the\n"
    "plugin answers with an error or the stream reports one, 2 for bad arguments,\n"
    "130 when interrupted.\n";

namespace {

struct ToolDef {
  std::string Name;
  std::string Description;
  // Kept as raw JSON, so a schema of whatever shape passes through without being modelled here.
  json::Raw InputSchema;
};

}  // namespace
}  // namespace turncli

// This table serves both directions: LoadTools decodes the file with it and encodes the checked
// tools with it again. It is a specialization of a template outside turncli, which is why the
// namespaces are closed and reopened around it.
template <>
struct json::Fields<turncli::ToolDef> {
  using R = turncli::ToolDef;
  static constexpr std::tuple Table{
      Field{"name", &R::Name},
      Field{"description", &R::Description},
      Field{"input_schema", &R::InputSchema},
  };
};

namespace turncli {
namespace {

core::Error badValue(std::string_view flag, std::string_view want, std::string_view got) {
  return core::Error(core::Cat(flag, " wants ", want, ", got ", core::Quote(got)));
}

// The whole text must be a number: "12x" parses as 12 but leaves end at the x and is refused.
// from_chars also takes no leading space or plus sign, and a value too large for int64_t sets ec.
core::Result<int64_t> positiveInt(std::string_view flag, std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v <= 0) {
    return core::Fail(badValue(flag, "a positive integer", text));
  }
  return v;
}

// Same whole-text rule as positiveInt, but zero and negative values pass. The isfinite test is
// needed because from_chars accepts "inf" and "nan".
core::Result<double> finiteNumber(std::string_view flag, std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return core::Fail(badValue(flag, "a number", text));
  }
  return v;
}

// Lowers the first letter so the text reads on after a colon, as in "tools file x: no such file or
// directory".
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

// Reads left to right, and a repeated flag overwrites the earlier value. --help and --version do
// not stop the scan, so a bad argument after them still fails.
core::Result<Options> ParseArgs(std::span<const std::string_view> args) {
  Options o;
  bool havePrompt = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      o.Help = true;
      continue;
    }
    if (a == "--version") {
      o.Version = true;
      continue;
    }
    if (a == "--json") {
      o.JSON = true;
      continue;
    }
    if (a == "--verbose" || a == "-v") {
      o.Verbose = true;
      continue;
    }
    // Flags that take the next argument as their value. Each one needs a branch in the chain below
    // as well; without it the value would be consumed and dropped. The form "--model=x" matches no
    // entry and is refused as unexpected.
    static constexpr std::string_view valued[] = {"--prompt",          "--system",  "--model",
                                                  "--max-tokens",      "--temperature",
                                                  "--thinking-budget", "--tools",   "--stream-id",
                                                  "--plugin"};
    bool known = false;
    for (std::string_view v : valued) known = known || a == v;
    if (!known) return core::Fail(core::Cat("unexpected argument ", core::Quote(a)));
    if (i + 1 >= args.size()) return core::Fail(core::Cat(a, " needs a value"));
    // The value is taken as it stands, even if it looks like a flag: "--prompt --json" sets the
    // prompt to "--json" and leaves JSON output off.
    const std::string_view v = args[++i];
    if (a == "--prompt") {
      o.Prompt = std::string(v);
      havePrompt = true;
    } else if (a == "--system") {
      o.System = std::string(v);
    } else if (a == "--model") {
      if (v.empty()) return core::Fail(badValue(a, "a model id", v));
      o.Model = std::string(v);
    } else if (a == "--max-tokens") {
      auto n = positiveInt(a, v);
      if (!n) return core::Fail(n);
      o.MaxTokens = *n;
    } else if (a == "--temperature") {
      auto x = finiteNumber(a, v);
      if (!x) return core::Fail(x);
      o.Temperature = *x;
    } else if (a == "--thinking-budget") {
      auto n = positiveInt(a, v);
      if (!n) return core::Fail(n);
      o.ThinkingBudget = *n;
    } else if (a == "--tools") {
      o.ToolsFile = std::string(v);
    } else if (a == "--stream-id") {
      if (v.empty()) return core::Fail(badValue(a, "a non-empty id", v));
      o.StreamID = std::string(v);
    } else if (a == "--plugin") {
      o.Plugin = std::string(v);
    }
  }
  // Tracks that the flag was given, not that it has text, so an empty --prompt is accepted.
  if (!havePrompt && !o.Help && !o.Version) return core::Fail("--prompt is required");
  return o;
}

// Reads to end of file and leaves fd open for the caller to close. A read interrupted by a signal
// is retried.
core::Result<std::string> ReadAll(int fd, std::string_view what) {
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::Cat("read ", what, ": ", errnoText(errno)));
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
    // Checked after each append, so input of exactly kMaxInputBytes is accepted and memory use
    // passes the limit by at most one buffer.
    if (content.size() > kMaxInputBytes) {
      return core::Fail(core::Cat("read ", what, ": larger than ", kMaxInputBytes, " bytes"));
    }
  }
}

// Yields the tools as a JSON value ready for StreamParams; the first bad entry fails the whole
// file.
core::Result<json::Value> LoadTools(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Cat("tools file ", path, ": ", errnoText(errno)));
  auto content = ReadAll(fd, core::Cat("tools file ", path));
  ::close(fd);
  // Tested only after the close, so the descriptor is released on failure too. ReadAll has already
  // put errno into its message by then.
  if (!content) return core::Fail(content);

  std::vector<ToolDef> tools;
  if (auto st = json::Unmarshal(*content, tools); !st) {
    return core::Wrap(core::Cat("tools file ", path), st);
  }
  for (size_t i = 0; i < tools.size(); ++i) {
    // The index in the message counts from 0, so the second tool is reported as "tool 1".
    if (tools[i].Name.empty()) return core::Fail(core::Cat("tools file ", path, ": tool ", i, ": name is required"));
    // The API wants a schema for every tool; "takes an object" is what a
    // tool without one means.
    if (!tools[i].InputSchema.Present() || tools[i].InputSchema.Text == "null") {
      tools[i].InputSchema = json::Raw(R"({"type":"object"})");
    }
  }
  auto v = json::ToValue(tools);
  if (!v) return core::Wrap(core::Cat("tools file ", path), v);
  return v;
}

std::string NewStreamID() {
  std::random_device rd;
  // Two draws fill the upper and lower 32 bits of the id.
  uint64_t n = (uint64_t{rd()} << 32) ^ rd();
  char hex[17];
  // Fills from the last digit backwards, taking the low four bits each time. All 16 places are
  // written, so small numbers keep their zeros: 0x2a gives "turn-000000000000002a".
  for (int i = 15; i >= 0; --i, n >>= 4) hex[i] = "0123456789abcdef"[n & 0xf];
  hex[16] = '\0';
  return core::Cat("turn-", std::string_view(hex, 16));
}

// Optional settings are left out of the request when unset, while system is sent as an empty array
// and max_tokens with whatever Options holds.
core::Result<json::Value> StreamParams(const Options& o, const json::Value& tools) {
  json::Value::Array system;
  if (!o.System.empty()) {
    system.push_back(json::Object{{"type", json::Value("text")}, {"text", json::Value(o.System)}});
  }
  json::Value::Array content{json::Object{{"type", json::Value("text")}, {"text", json::Value(o.Prompt)}}};
  json::Value::Array messages{json::Object{{"role", json::Value("user")}, {"content", json::Value(std::move(content))}}};

  json::Object request{
      {"model", json::Value(o.Model)},
      {"system", json::Value(std::move(system))},
      {"messages", json::Value(std::move(messages))},
      {"max_tokens", json::Value(o.MaxTokens)},
  };
  if (o.Temperature) request.emplace("temperature", json::Value(*o.Temperature));
  if (o.ThinkingBudget > 0) {
    request.emplace("thinking",
                    json::Object{{"enabled", json::Value(true)}, {"budget_tokens", json::Value(o.ThinkingBudget)}});
  }
  // A null value stands for no tools file, which is what main passes when --tools is absent.
  if (!tools.IsNull()) request.emplace("tools", tools);

  // RunTurn refuses chunks whose id differs from the one it was given, so a caller that needs the
  // id must set StreamID beforehand, as main does. An id made up here is found only in the
  // returned value.
  return json::Value(json::Object{
      {"stream_id", json::Value(o.StreamID.empty() ? NewStreamID() : o.StreamID)},
      {"model", json::Value(o.Model)},
      {"request", json::Value(std::move(request))},
  });
}

}  // namespace turncli
