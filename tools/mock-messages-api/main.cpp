// A loopback stand-in for the Messages API. It checks that a streaming request
// carries its credentials, then replays a recorded turn as server-sent events,
// paced like a model, so the plugin can be run and shown without a network or
// an API key. It logs one line per request and never a header value.

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/json/fields.h"

#ifndef ORVANE_MOCK_TURNS_DIR
// Without a definition from the build, the recordings are looked up relative to the working
// directory.
#define ORVANE_MOCK_TURNS_DIR "turns"
#endif

namespace {

constexpr std::string_view kUsage =
    "usage: mock-messages-api [options]\n"
    "\n"
    "Serves POST <base>/v1/messages on loopback and answers with a recorded turn\n"
    "(text/event-stream). Prints \"listening on http://HOST:PORT\" when ready.\n"
    "\n"
    "  --host HOST       address to listen on (default 127.0.0.1)\n"
    "  --port N          port; 0 picks a free one (default 0)\n"
    "  --turn NAME       always replay turns/NAME.sse (or a path to an .sse file);\n"
    "                    default \"auto\": tools -> tool_use, thinking -> thinking,\n"
    "                    both -> thinking_tool_use, a tool result last -> text\n"
    "  --turns-dir DIR   where the recorded turns are (default: the source tree's)\n"
    "  --pace-ms N       delay between events in milliseconds (default 30)\n"
    "  --status CODE     answer every request with this status and a JSON error\n"
    "  --base-path PATH  serve only PATH/v1/messages (default: any prefix), and\n"
    "                    answer 404 elsewhere, as a real endpoint does\n"
    "  --tls CERT KEY    serve HTTPS with this certificate and key (PEM files)\n";

// A recorded turn is a few kilobytes; a file far larger is not one.
constexpr uintmax_t kMaxTurnFile = uintmax_t{1} << 20;
// A request body this large is not a chat turn a demo would send.
constexpr size_t kMaxRequestBody = size_t{16} << 20;
// One minute between events at most.
constexpr int kMaxPaceMs = 60'000;

// A Status of 0 means that no status is forced, and an empty CertFile means plain HTTP. An unset
// BasePath accepts any prefix, whereas an empty one accepts only /v1/messages itself.
struct Options {
  std::string Host = "127.0.0.1";
  int Port = 0;
  std::string TurnName = "auto";
  std::string TurnsDir = ORVANE_MOCK_TURNS_DIR;
  int PaceMs = 30;
  int Status = 0;
  std::optional<std::string> BasePath;
  std::string CertFile;
  std::string KeyFile;
};

struct SSEEvent {
  std::string Type;  // from the data's "type", for the log
  std::string Text;  // the event's lines as recorded, ending in a blank line
};

using Turn = std::vector<SSEEvent>;

// Never returns, so callers need no path of their own after a bad argument.
[[noreturn]] void usageError(const std::string& msg) {
  std::fprintf(stderr, "mock-messages-api: %s (try --help)\n", msg.c_str());
  std::exit(2);
}

int parseInt(std::string_view flag, std::string_view text, int lo, int hi) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be consumed: "80x" stops at the x and is refused, as are an empty value,
  // a leading space or plus sign, and a number too big for int.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
    usageError(core::Cat(flag, " wants an integer from ", lo, " to ", hi, ", got ", core::Quote(text)));
  }
  return v;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Steps i onto the value, so the main loop does not take it for an option next. The flag
    // itself is read into a before this moves on.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(core::Cat(a, " needs a value"));
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::exit(0);
    } else if (a == "--host") {
      o.Host = value();
    } else if (a == "--port") {
      o.Port = parseInt(a, value(), 0, 65535);
    } else if (a == "--turn") {
      o.TurnName = value();
    } else if (a == "--turns-dir") {
      o.TurnsDir = value();
    } else if (a == "--pace-ms") {
      o.PaceMs = parseInt(a, value(), 0, kMaxPaceMs);
    } else if (a == "--status") {
      o.Status = parseInt(a, value(), 100, 599);
    } else if (a == "--base-path") {
      // Handle appends "/v1/messages" to this, so trailing slashes must go: "/api/" becomes
      // "/api", and "/" becomes an empty base path.
      std::string path = value();
      while (!path.empty() && path.back() == '/') path.pop_back();
      o.BasePath = std::move(path);
    } else if (a == "--tls") {
      // Two separate statements keep the order: the certificate is read first, then the key.
      o.CertFile = value();
      o.KeyFile = value();
    } else {
      usageError(core::Cat("unexpected argument ", core::Quote(a)));
    }
  }
  return o;
}

const json::Node* member(const json::Node& obj, std::string_view key) {
  // A node that is not an object gives null, so callers can look up a key without checking the
  // kind first. The result points into the parsed document and lives only as long as it does.
  if (obj.Kind != json::Node::Type::Object) return nullptr;
  const json::Node* found = nullptr;
  for (const auto& [k, v] : obj.Members) {
    if (k == key) found = &v;  // a later duplicate wins, as in every reader here
  }
  return found;
}

// Takes null as "no match", so the result of member can be passed straight in.
bool isText(const json::Node* n, std::string_view want) {
  return n != nullptr && n->Kind == json::Node::Type::String && n->Text == want;
}

// Splits a recorded stream into events at blank lines. Every event must carry
// a data line holding a JSON object with a "type", so a broken recording is
// found when the mock starts, not halfway through a demo.
core::Result<Turn> parseTurn(const std::string& content) {
  Turn events;
  std::istringstream in(content);
  std::string line;
  // The block keeps the event's lines for replay, while data gathers only the payload, to be
  // checked as JSON.
  std::string block;
  std::string data;
  // Closes the event gathered so far. Extra blank lines find an empty block and do nothing. The
  // numbers in its messages count from 0, since events.size() is the index this event would get.
  auto flush = [&]() -> core::Status {
    if (block.empty()) return {};
    if (data.empty()) return core::Fail(core::Cat("event ", events.size(), " has no data line"));
    auto doc = json::Parse(data);
    if (!doc) return core::Wrap(core::Cat("event ", events.size()), doc);
    const json::Node* type = member(doc->Root(), "type");
    if (type == nullptr || type->Kind != json::Node::Type::String) {
      return core::Fail(core::Cat("event ", events.size(), " has no \"type\""));
    }
    // getline dropped the blank line that ended the event; the added newline puts it back, so the
    // text can be sent as it is.
    events.push_back({type->Text, block + "\n"});
    block.clear();
    data.clear();
    return {};
  };
  while (std::getline(in, line)) {
    // A recording with CRLF line ends is replayed with plain LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (auto st = flush(); !st) return core::Fail(st);
      continue;
    }
    if (line.starts_with("data:")) {
      // Server-sent events join several data lines with a newline, so the check sees what a client
      // would.
      if (!data.empty()) data.push_back('\n');
      // The 5 is the length of "data:". A space after it stays in, which JSON allows.
      data.append(line.substr(5));
    }
    block.append(line).push_back('\n');
  }
  // The last event may end at the end of the file without a blank line.
  if (auto st = flush(); !st) return core::Fail(st);
  if (events.empty()) return core::Fail("no events");
  return events;
}

core::Result<Turn> loadTurn(const std::filesystem::path& path) {
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return core::Fail(core::Cat("read ", path.string(), ": ", ec.message()));
  // Checked before reading, so a huge file given by mistake is never pulled into memory.
  if (size > kMaxTurnFile) return core::Fail(core::Cat("read ", path.string(), ": larger than ", kMaxTurnFile, " bytes"));
  std::ifstream f(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A file that could not be opened has its fail bit set without end of file, and is caught here.
  if (!f.good() && !f.eof()) return core::Fail(core::Cat("read ", path.string(), ": read failed"));
  auto t = parseTurn(content);
  if (!t) return core::Wrap(path.string(), t);
  return t;
}

// All recordings in the directory, by file name without ".sse".
core::Result<std::map<std::string, Turn>> loadTurns(const std::string& dir) {
  std::map<std::string, Turn> turns;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".sse") continue;
    auto t = loadTurn(entry.path());
    // One broken recording fails the whole load, even if no request would have asked for it.
    if (!t) return core::Fail(t);
    turns.emplace(entry.path().stem().string(), std::move(*t));
  }
  // A directory that cannot be opened gives a loop with no rounds, so the error is looked at only
  // here.
  if (ec) return core::Fail(core::Cat("read ", dir, ": ", ec.message()));
  return turns;
}

// What a model would do with this request: call a tool when it is offered
// one, think first when thinking is on, and answer in text once the last
// message brings a tool's result back.
std::string chooseTurn(const json::Node& req) {
  const json::Node* thinkingCfg = member(req, "thinking");
  bool thinking = thinkingCfg != nullptr && isText(member(*thinkingCfg, "type"), "enabled");
  const json::Node* tools = member(req, "tools");
  bool hasTools = tools != nullptr && tools->Kind == json::Node::Type::Array && !tools->Items.empty();
  bool answersToolResult = false;
  if (const json::Node* msgs = member(req, "messages"); msgs != nullptr && msgs->Kind == json::Node::Type::Array &&
                                                         !msgs->Items.empty()) {
    // Only the last message counts, so a tool result from earlier in the conversation does not
    // matter. Content given as a plain string cannot hold one.
    const json::Node* content = member(msgs->Items.back(), "content");
    if (content != nullptr && content->Kind == json::Node::Type::Array) {
      for (const json::Node& block : content->Items) {
        if (isText(member(block, "type"), "tool_result")) answersToolResult = true;
      }
    }
  }
  // Tested before the tools, because a request that brings a result back can still offer them; the
  // other way round, the mock would call the tool again every time.
  if (answersToolResult) return thinking ? "thinking" : "text";
  if (hasTools) return thinking ? "thinking_tool_use" : "tool_use";
  return thinking ? "thinking" : "text";
}

std::string errorType(int status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 529: return "overloaded_error";
    // Takes in every status not listed: 500 and 503 both come out as api_error.
    default: return "api_error";
  }
}

void answerError(httplib::Response& res, int status, const std::string& message) {
  json::Object err{{"type", json::Value(errorType(status))}, {"message", json::Value(message)}};
  json::Object body{{"type", json::Value("error")}, {"error", json::Value(std::move(err))}};
  auto text = json::Marshal(json::Value(std::move(body)));
  res.status = status;
  // If the body cannot be encoded, the status still goes out with an empty JSON object.
  res.set_content(text ? *text : std::string("{}"), "application/json");
}

// Logs go to stderr, which leaves stdout to the "listening on" line that a script may wait for.
void logLine(const std::string& line) {
  std::fprintf(stderr, "mock-messages-api: %s\n", line.c_str());
  std::fflush(stderr);
}

// Answers requests from the recorded turns. Prepare has to run before the first Handle, because it
// may still add a recording; after that, handlers on several threads read the options and turns
// without a lock.
class MockServer {
 public:
  MockServer(Options o, std::map<std::string, Turn> turns) : opts_(std::move(o)), turns_(std::move(turns)) {}

  // The checks run from the outside in: route, credentials, version header, forced status, body,
  // and then the choice of turn. Each failure answers, logs and returns. Since the forced status
  // comes after the headers, a request without a bearer credential gets 401 even under --status
  // 529.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    const std::string where = core::Cat(req.method, " ", req.path);
    // With --base-path /api, only /api/v1/messages passes; the server's own pattern lets any
    // prefix through.
    if (opts_.BasePath && req.path != *opts_.BasePath + "/v1/messages") {
      answerError(res, 404, core::Cat("no route for ", req.method, " ", req.path));
      logLine(core::Cat(where, " -> 404 (not under --base-path)"));
      return;
    }
    std::string auth = req.get_header_value("authorization");
    // "Bearer " is 7 characters long, so a header of exactly that size carries no credential.
    if (!auth.starts_with("Bearer ") || auth.size() == 7) {
      answerError(res, 401, "missing bearer credential in the authorization header");
      logLine(core::Cat(where, " -> 401 (no bearer credential)"));
      return;
    }
    if (!req.has_header("anthropic-version")) {
      answerError(res, 401, "missing anthropic-version header");
      logLine(core::Cat(where, " -> 401 (no anthropic-version)"));
      return;
    }
    if (opts_.Status != 0) {
      answerError(res, opts_.Status, core::Cat("mock answers every request with status ", opts_.Status));
      logLine(core::Cat(where, " -> ", opts_.Status, " (--status)"));
      return;
    }
    auto doc = json::Parse(req.body);
    if (!doc || doc->Root().Kind != json::Node::Type::Object) {
      answerError(res, 400, doc ? "request body is not a JSON object" : "request body: " + doc.error().Message());
      logLine(core::Cat(where, " -> 400 (bad body)"));
      return;
    }
    const json::Node* stream = member(doc->Root(), "stream");
    // A missing "stream" counts as false, and a string "true" is refused as well.
    if (stream == nullptr || stream->Kind != json::Node::Type::Bool || !stream->Boolean) {
      answerError(res, 400, "this mock serves streaming requests only (\"stream\": true)");
      logLine(core::Cat(where, " -> 400 (not streaming)"));
      return;
    }
    std::string name = opts_.TurnName == "auto" ? chooseTurn(doc->Root()) : opts_.TurnName;
    const Turn* t = find(name);
    // A fixed turn was checked by Prepare, so this is met when "auto" picks a name that the
    // directory has no recording for.
    if (t == nullptr) {
      answerError(res, 500, core::Cat("no recorded turn ", core::Quote(name)));
      logLine(core::Cat(where, " -> 500 (no turn ", core::Quote(name), ")"));
      return;
    }
    const json::Node* model = member(doc->Root(), "model");
    logLine(core::Cat(where, " -> 200 turn ", core::Quote(name), " (", t->size(), " events, model ",
                      core::Quote(model != nullptr ? model->Text : ""), ")"));
    res.set_header("Cache-Control", "no-cache");
    // The server calls the provider again and again, and each call sends one event. The position
    // lives in the lambda's own next, so requests replaying the same turn do not disturb each
    // other. The captured pointer stays valid because the map no longer changes once the server
    // runs.
    res.set_chunked_content_provider(
        // Exactly this type: the server compresses every other text type for
        // a client that accepts it, and a compressor holds events back.
        "text/event-stream",
        [events = t, pace = std::chrono::milliseconds(opts_.PaceMs), next = size_t{0}](
            size_t, httplib::DataSink& sink) mutable {
          // Ends the chunked body properly, so the client sees a complete response.
          if (next == events->size()) {
            sink.done();
            return true;
          }
          // The first event goes out at once. Ten events at 30 ms therefore take nine pauses,
          // about 270 ms, during which this connection's worker thread sleeps.
          if (next > 0 && pace.count() > 0) std::this_thread::sleep_for(pace);
          const std::string& text = (*events)[next++].Text;
          // A client that went away (a cancelled turn) ends the replay.
          return sink.write(text.data(), text.size());
        });
  }

  // A fixed turn from the command line may also be a path to a recording.
  core::Status Prepare() {
    if (opts_.TurnName == "auto" || turns_.contains(opts_.TurnName)) return {};
    // Only a name with a slash or an .sse ending is tried as a path, so a mistyped turn name gets
    // the clearer message below.
    if (opts_.TurnName.find('/') != std::string::npos || opts_.TurnName.ends_with(".sse")) {
      auto t = loadTurn(opts_.TurnName);
      if (!t) return core::Fail(t);
      // Stored under the path exactly as given, since Handle looks it up by the same TurnName.
      turns_.emplace(opts_.TurnName, std::move(*t));
      return {};
    }
    return core::Fail(core::Cat("no recorded turn ", core::Quote(opts_.TurnName), " in ", opts_.TurnsDir));
  }

 private:
  // Null when there is no such turn. Otherwise it points at the map's own element, which no later
  // insertion moves.
  const Turn* find(const std::string& name) const {
    auto it = turns_.find(name);
    return it == turns_.end() ? nullptr : &it->second;
  }

  const Options opts_;
  // Filled before the server starts and only read by the handlers after.
  std::map<std::string, Turn> turns_;
};

}  // namespace

// Exits with 2 for a bad argument or an unusable --turn, and with 1 when the recordings, the
// certificate or the port fail.
int main(int argc, char** argv) {
  Options opts = parseArgs(argc, argv);
  auto turns = loadTurns(opts.TurnsDir);
  if (!turns) {
    logLine(turns.error().Message());
    return 1;
  }
  // The server gets its own copy of the options, as main goes on using opts below.
  MockServer mock(opts, std::move(*turns));
  if (auto st = mock.Prepare(); !st) {
    logLine(st.error().Message());
    return 2;
  }

  // Held by the base class, so the limits, routes and binding below are written once for HTTP and
  // HTTPS.
  std::unique_ptr<httplib::Server> server;
  const bool tls = !opts.CertFile.empty();
  if (tls) {
    auto s = std::make_unique<httplib::SSLServer>(opts.CertFile.c_str(), opts.KeyFile.c_str());
    if (!s->is_valid()) {
      logLine(core::Cat("cannot load the certificate ", core::Quote(opts.CertFile), " and key ",
                        core::Quote(opts.KeyFile)));
      return 1;
    }
    server = std::move(s);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // httplib turns away a larger body itself with 413, before Handle sees it.
  server->set_payload_max_length(kMaxRequestBody);
  // The pattern accepts any prefix, the empty one included; Handle narrows it down when a base
  // path is set.
  server->Post(R"((.*)/v1/messages)",
               [&mock](const httplib::Request& req, httplib::Response& res) { mock.Handle(req, res); });
  server->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // httplib calls this for every error status, including those Handle has set. A body that is
    // already there must be left alone, or its message would be replaced.
    if (!res.body.empty()) return;
    answerError(res, res.status, core::Cat("no route for ", req.method, " ", req.path));
  });

  int port = opts.Port;
  // The two calls report failure differently, one with a negative port and one with false; both
  // end up as a negative port here.
  if (port == 0) {
    port = server->bind_to_any_port(opts.Host);
  } else if (!server->bind_to_port(opts.Host, port)) {
    port = -1;
  }
  if (port < 0) {
    logLine(core::Cat("cannot listen on ", opts.Host, ":", opts.Port));
    return 1;
  }
  // Printed once the port is bound, so a client may connect as soon as it reads the line, and port
  // 0 shows up as the real number. The flush matters when stdout is a pipe, where the line would
  // otherwise sit in the buffer while the next call blocks.
  std::printf("listening on %s://%s:%d\n", tls ? "https" : "http", opts.Host.c_str(), port);
  std::fflush(stdout);
  return server->listen_after_bind() ? 0 : 1;
}
