#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "canonical/block.h"
#include "canonical/turn.h"
#include "canonical/types.h"
#include "core/context.h"
#include "core/format.h"
#include "core/json/fields.h"
#include "core/queue.h"
#include "fuzz/harness.h"
#include "fuzz/targets.h"
#include "mcp/frame.h"
#include "plugin/hostapi_impl.h"
#include "plugin/plugin.h"
#include "plugin/provider_types.h"
#include "plugin/serve.h"

namespace fuzzing {
namespace {

// Frames served of one input; the rest is cut off, so a long input costs a
// bounded number of tasks and the runs stay fast.
constexpr size_t kMaxFrames = 64;
// How long the end of the input waits for the answers it is owed. Generous:
// only a request that is never answered runs it out.
constexpr auto kAnswerWait = std::chrono::seconds(5);

constexpr char kPluginName[] = "fuzz-fake";
constexpr char kPluginVersion[] = "0.0.1";
// The fake provider refuses a model named "reject..." with a protocol error
// record, which the host must receive with its own code.
constexpr std::string_view kRejectPrefix = "reject";
constexpr int64_t kRejectCode = -32602;
// The fake tool "fail" fails plainly, "rpc" with a record under a wrapping.
constexpr int64_t kToolCode = 42;
constexpr int64_t kInternalError = -32603;

constexpr char kInitAnswer[] =
    R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"fuzz-fake","version":"0.0.1"}})";
constexpr char kToolsAnswer[] =
    R"({"tools":[{"name":"echo","description":"Echoes its arguments","inputSchema":{"type":"object"}},)"
    R"({"name":"fail","description":"Always fails"}]})";
constexpr char kLogParams[] = R"({"attrs":{"plugin":"fuzz-fake"},"level":"info","msg":"ready"})";
constexpr char kInterrupted[] = "notify chunk: conn closed";

// The same decoding as the server's own record of the tools/call params.
struct ToolsCallParams {
  std::string Name;
  json::Raw Arguments;
};

}  // namespace
}  // namespace fuzzing

template <>
struct json::Fields<fuzzing::ToolsCallParams> {
  using R = fuzzing::ToolsCallParams;
  static constexpr std::tuple Table{
      Field{"name", &R::Name},
      Field{"arguments", &R::Arguments},
  };
};

namespace fuzzing {
namespace {

using Events = std::vector<canonical::TurnEvent>;

canonical::TurnEvent event(std::string_view type) {
  canonical::TurnEvent ev;
  ev.Type = std::string(type);
  return ev;
}

// What the fake provider makes of a turn: for each message a text delta
// naming its role, its block kinds and its first text, then a call start,
// delta and end for each tool use in it; last the message end, with counts
// taken from the request. The agent variant first says whose turn it is. A
// turn without messages is refused plainly.
core::Result<Events> fakeTurn(const std::string& model, const canonical::TurnRequest& req,
                              const plugin::AgentContext* agent) {
  if (model.starts_with(kRejectPrefix)) {
    auto data = json::Marshal(json::Value(json::Object{{"model", model}}));
    if (!data) Violation("a model name cannot be written", data.error().Message());
    return core::Fail(
        core::Wrap("fake provider", mcp::AsError(mcp::Error{kRejectCode, "model not served", json::Raw(*data)})));
  }
  if (!req.Messages || req.Messages->empty()) return core::Fail("no messages");
  Events out;
  if (agent != nullptr && !agent->AgentID.empty()) {
    auto ev = event(canonical::kEventTextDelta);
    ev.Text = core::Cat("agent ", agent->AgentID, " in ", agent->Workspace);
    out.push_back(std::move(ev));
  }
  bool toolUse = false;
  for (const canonical::Message& m : *req.Messages) {
    std::string kinds;
    std::string firstText;
    Events calls;
    for (const canonical::BlockPtr& b : m.Content.value_or(std::vector<canonical::BlockPtr>{})) {
      if (!kinds.empty()) kinds += ",";
      if (b == nullptr) {
        kinds += "null";
        continue;
      }
      kinds += b->BlockType();
      if (auto* t = dynamic_cast<const canonical::TextBlock*>(b.get()); t != nullptr && firstText.empty()) {
        firstText = t->Text;
      }
      if (auto* u = dynamic_cast<const canonical::ToolUseBlock*>(b.get())) {
        toolUse = true;
        auto start = event(canonical::kEventToolCallStart);
        start.ToolCallID = u->ID;
        start.ToolName = u->Name;
        auto delta = event(canonical::kEventToolCallDelta);
        delta.ToolCallID = u->ID;
        delta.PartialJSON = u->Input.Text;
        auto end = event(canonical::kEventToolCallEnd);
        end.ToolCallID = u->ID;
        calls.push_back(std::move(start));
        calls.push_back(std::move(delta));
        calls.push_back(std::move(end));
      }
    }
    auto text = event(canonical::kEventTextDelta);
    text.Text = core::Cat(m.Role, " [", kinds, "] ", firstText);
    out.push_back(std::move(text));
    for (auto& c : calls) out.push_back(std::move(c));
  }
  auto end = event(canonical::kEventMessageEnd);
  end.StopReason = std::string(toolUse ? canonical::kStopToolUse : canonical::kStopEndTurn);
  end.Usage = canonical::Usage{static_cast<int64_t>(req.Messages->size()), req.MaxTokens, 0, 0, 0};
  out.push_back(std::move(end));
  return out;
}

core::Result<plugin::ToolResult> fakeTool(const std::string& name, const json::Raw& args) {
  if (name == "fail") return core::Fail("tool broke");
  if (name == "rpc") {
    return core::Fail(core::Wrap("outer", mcp::AsError(mcp::Error{kToolCode, "custom", json::Raw(R"({"x":1})")})));
  }
  plugin::ToolResult r;
  r.Content = std::vector<plugin::ContentBlock>{{"text", core::Cat(name, " ", args.Text)}};
  r.IsError = name == "flagged";
  return r;
}

// A provider and tool plugin whose every answer is a function of the
// request, and whose Init always succeeds the same way (with one log
// notification), so what the host receives is known in advance.
class FakeBase : public virtual plugin::Plugin, public plugin::ToolPlugin {
 public:
  core::Status Init(const core::Context&, plugin::HostAPI& host) override {
    ++Inits;
    host.Log("info", "ready", json::Object{{"plugin", kPluginName}});
    return {};
  }

  plugin::Manifest Manifest() const override {
    plugin::Manifest m;
    m.Name = kPluginName;
    m.Version = kPluginVersion;
    m.Executable = "fuzz-fake";
    m.Contracts.Tools = std::vector<plugin::ToolContract>{
        {"echo", "Echoes its arguments", json::Raw(R"({ "type" : "object" })")},
        {"fail", "Always fails", {}},
    };
    m.Contracts.Provider = plugin::ProviderContract{std::vector<std::string>{"fake-model"}};
    return m;
  }

  core::Result<plugin::ToolResult> CallTool(const core::Context&, const std::string& name, json::Raw args) override {
    ++ToolCalls;
    return fakeTool(name, args);
  }

  std::atomic<int> Inits{0};
  std::atomic<int> Streams{0};
  std::atomic<int> ToolCalls{0};

 protected:
  // The whole turn is queued and the queue closed before it is handed over:
  // the provider needs no task, and nothing it does depends on timing.
  core::Result<core::QueuePtr<canonical::TurnEvent>> stream(const std::string& model, const canonical::TurnRequest& req,
                                                            const plugin::AgentContext* agent) {
    ++Streams;
    auto events = fakeTurn(model, req, agent);
    if (!events) return core::Fail(events);
    auto q = core::MakeQueue<canonical::TurnEvent>(events->size());
    for (auto& ev : *events) {
      if (!q->TrySend(std::move(ev))) Violation("the fake provider's queue is full");
    }
    q->Close();
    return q;
  }
};

class FakePlugin final : public FakeBase, public plugin::ProviderPlugin {
 public:
  core::Result<core::QueuePtr<canonical::TurnEvent>> Stream(const core::Context&, const std::string& model,
                                                            canonical::TurnRequest req) override {
    return stream(model, req, nullptr);
  }
};

class FakeAgentPlugin final : public FakeBase, public plugin::ProviderPluginWithAgent {
 public:
  core::Result<core::QueuePtr<canonical::TurnEvent>> StreamWithAgent(const core::Context&, const std::string& model,
                                                                     plugin::AgentContext agent,
                                                                     canonical::TurnRequest req) override {
    return stream(model, req, &agent);
  }
};

// Counts the bytes handed out, so a reader that gets them one at a time
// tells where each frame ends.
class CountingReader final : public core::Reader {
 public:
  explicit CountingReader(core::Reader& in) : in_(in) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    auto k = in_.Read(buf, n);
    if (k) count += *k;
    return k;
  }
  size_t count = 0;

 private:
  core::Reader& in_;
};

struct Written {
  std::string bytes;
  mcp::Frame frame;
};

// Records each write as the whole frames it must hold (the writer batches
// whatever is ready into one write), and lets the reader wait until the
// answers owed have been written.
class FrameWriter final : public core::Writer {
 public:
  core::Status Write(std::string_view data) override {
    PieceReader in(data, {});
    core::BufferedReader r(in);
    std::vector<Written> frames;
    size_t at = 0;
    for (;;) {
      auto f = mcp::ReadFrame(r);
      if (!f) {
        Check(f.error().Is(core::Kind::EndOfInput) && f.error().Cause() == nullptr, "a write is not whole frames",
              core::Cat(f.error().Message(), " in ", data));
        break;
      }
      auto again = mcp::EncodeFrame(*f);
      Check(again && data.substr(at, again->size()) == *again, "a frame written does not read back to the same bytes",
            data);
      at += again->size();
      frames.push_back({std::move(*again), std::move(*f)});
    }
    Check(!frames.empty(), "a write holds no frame", data);
    std::lock_guard lock(mu_);
    for (auto& w : frames) {
      if (mcp::IsResponse(w.frame)) ++answers_;
      writes_.push_back(std::move(w));
    }
    cv_.notify_all();
    return {};
  }

  void AwaitAnswers(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kAnswerWait, [&] { return answers_ >= n; })) {
      Violation("requests are still unanswered when the input ends", core::Cat(answers_, " of ", n, " answered"));
    }
  }

  size_t Count() {
    std::lock_guard lock(mu_);
    return writes_.size();
  }

  std::vector<Written> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;  // guards answers_ and writes_
  std::condition_variable cv_;
  size_t answers_ = 0;
  std::vector<Written> writes_;
};

// Hands out the frames freely up to the gate, then, before the rest (a
// frame that cannot be read) or the end, waits until every answer owed so
// far has been written: as a host keeps its end open until it has its
// answers. So the read loop ends, and closes the connection, only once
// nothing is in flight but notifications; only a "shutdown" closes it
// earlier.
class GatedReader final : public core::Reader {
 public:
  GatedReader(std::string_view data, size_t gate, FrameWriter& w, size_t owed)
      : data_(data), gate_(gate), w_(w), owed_(owed) {}

  core::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= gate_ && !opened_) {
      w_.AwaitAnswers(owed_);
      opened_ = true;
    }
    const size_t limit = opened_ ? data_.size() : gate_;
    if (pos_ >= limit) return core::Fail(core::EndOfInputError());
    size_t k = std::min(n, limit - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  const size_t gate_;
  FrameWriter& w_;
  const size_t owed_;
  size_t pos_ = 0;
  bool opened_ = false;
};

std::string body(const mcp::Frame& f) {
  auto text = json::Marshal(f);
  if (!text) Violation("a frame cannot be written", text.error().Message());
  return *text;
}

std::string resultBody(const json::Raw& id, std::string result) {
  mcp::Frame f;
  f.JSONRPC = "2.0";
  f.ID = id;
  f.Result = json::Raw(std::move(result));
  return body(f);
}

std::string errorBody(const json::Raw& id, mcp::Error e) {
  mcp::Frame f;
  f.JSONRPC = "2.0";
  f.ID = id;
  f.Error = std::move(e);
  return body(f);
}

// A handler's failure as the connection answers it: the record it carries,
// or an internal error with its message.
std::string failureBody(const json::Raw& id, const core::Error& err) {
  if (const mcp::Error* rec = err.Find<mcp::Error>()) return errorBody(id, *rec);
  return errorBody(id, mcp::Error{kInternalError, err.Message(), {}});
}

// A stream frame the fake provider turns into events.
struct StreamFrame {
  std::string streamID;
  std::vector<std::string> chunks;  // the params of each chunk, compact, in order
  bool request = false;
  std::string id;  // compact; requests only
};

// An answer owed to a request. A stream request that succeeds may instead
// be answered kInterrupted when a "shutdown" closes the connection first.
struct Owed {
  std::string id;
  std::string answer;
  int stream = -1;  // index into the plan's streams
};

// What serving the input must do, worked out from its frames alone.
struct Plan {
  std::string served;  // the bytes served: frames, then perhaps a tail that fails
  size_t gate = 0;     // where the frames end
  std::string end = "ok";
  std::vector<Owed> answers;
  std::vector<StreamFrame> streams;
  bool shutdown = false;     // a "shutdown" closes the connection at some point
  bool initRequest = false;  // an "initialize" request: Init runs before its answer
  int inits = 0;             // "initialize" frames of either kind
  int streamCalls = 0;
  int toolCalls = 0;
};

// The answer to tools/call, counting the calls that reach the plugin.
std::string toolsCallAnswer(const mcp::Frame& f, Plan& p) {
  ToolsCallParams in;
  if (auto st = json::Unmarshal(f.Params.Text, in); !st) {
    return failureBody(f.ID, core::Wrap("parse tools/call params", st.error()));
  }
  if (in.Name.empty()) return failureBody(f.ID, core::Error("tools/call: name is required"));
  ++p.toolCalls;
  auto r = fakeTool(in.Name, in.Arguments);
  if (!r) return failureBody(f.ID, r.error());
  auto text = json::Marshal(*r);
  if (!text) Violation("a tool result cannot be written", text.error().Message());
  return resultBody(f.ID, *text);
}

// The answer to a stream frame; adds the stream when the provider turns it
// into events.
std::string streamAnswer(const mcp::Frame& f, bool agent, Plan& p) {
  plugin::ProviderStreamRequest req;
  if (auto st = json::Unmarshal(f.Params.Text, req); !st) {
    return failureBody(f.ID, core::Wrap("parse orvane/provider/stream params", st.error()));
  }
  if (req.StreamID.empty()) return failureBody(f.ID, core::Error("orvane/provider/stream: stream_id is required"));
  if (req.Model.empty()) return failureBody(f.ID, core::Error("orvane/provider/stream: model is required"));
  ++p.streamCalls;
  plugin::AgentContext who{req.AgentID, req.AgentWorkspace};
  auto events = fakeTurn(req.Model, req.Request, agent ? &who : nullptr);
  if (!events) return failureBody(f.ID, core::Wrap(agent ? "provider.StreamWithAgent" : "provider.Stream", events.error()));
  StreamFrame s;
  s.streamID = req.StreamID;
  s.request = mcp::IsRequest(f);
  if (s.request) s.id = Compact(f.ID, "request id");
  for (auto& ev : *events) {
    auto text = json::Marshal(plugin::ProviderStreamChunkParams{req.StreamID, std::move(ev)});
    if (!text) Violation("a chunk cannot be written", text.error().Message());
    s.chunks.push_back(std::move(*text));
  }
  p.streams.push_back(std::move(s));
  return resultBody(f.ID, "null");
}

// Notes what a frame makes the server do and the answer it owes, if any.
void expect(const mcp::Frame& f, bool agent, Plan& p) {
  if (mcp::IsResponse(f)) return;
  const bool request = mcp::IsRequest(f);
  if (!request && !mcp::IsNotification(f)) {
    if (f.ID.Present()) {
      p.answers.push_back({Compact(f.ID, "request id"), errorBody(f.ID, mcp::Error{-32600, "malformed frame", {}})});
    }
    return;
  }
  std::string answer;
  int stream = -1;
  if (f.Method == plugin::kMethodInitialize) {
    ++p.inits;
    p.initRequest = p.initRequest || request;
    answer = resultBody(f.ID, kInitAnswer);
  } else if (f.Method == plugin::kMethodInitialized || f.Method == plugin::kMethodExit) {
    answer = resultBody(f.ID, "null");
  } else if (f.Method == plugin::kMethodShutdown) {
    p.shutdown = true;
    answer = resultBody(f.ID, "null");
  } else if (f.Method == plugin::kMethodToolsList) {
    answer = resultBody(f.ID, kToolsAnswer);
  } else if (f.Method == plugin::kMethodToolsCall) {
    answer = toolsCallAnswer(f, p);
  } else if (f.Method == plugin::kMethodProviderStream) {
    const size_t before = p.streams.size();
    answer = streamAnswer(f, agent, p);
    if (p.streams.size() > before) stream = static_cast<int>(before);
  } else {
    answer = errorBody(f.ID, mcp::Error{-32601, core::Cat("method not found: ", core::Quote(f.Method)), {}});
  }
  if (request) p.answers.push_back({Compact(f.ID, "request id"), std::move(answer), stream});
}

Plan planFor(std::string_view data, bool agent) {
  Plan p;
  // A byte per read, so the bytes handed out are exactly those of the frames
  // read so far.
  PieceReader pieces(data, {1});
  CountingReader counted(pieces);
  core::BufferedReader r(counted);
  size_t frames = 0;
  bool cut = false;
  for (;;) {
    if (frames == kMaxFrames) {
      cut = true;
      break;
    }
    auto f = mcp::ReadFrame(r);
    if (!f) {
      if (!f.error().Is(core::Kind::EndOfInput)) p.end = core::Cat("read frame: ", f.error().Message());
      break;
    }
    ++frames;
    p.gate = counted.count;
    expect(*f, agent, p);
  }
  p.served = std::string(cut ? data.substr(0, p.gate) : data);
  return p;
}

bool isPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

struct Seen {
  size_t at;  // index of the write
  std::string text;
};

// Each answer once, as its request asks; a successful stream may instead be
// answered as interrupted when the input holds a "shutdown". Returns, for each stream request whose id is its own, where
// its answer was written and whether it was interrupted.
std::map<int, std::pair<size_t, bool>> checkAnswers(const Plan& p, std::map<std::string, std::vector<Seen>> got) {
  std::map<std::string, std::vector<const Owed*>> want;
  for (const Owed& o : p.answers) want[o.id].push_back(&o);
  for (const auto& [id, answers] : got) {
    Check(want.contains(id), "an answer to no request", answers.front().text);
  }
  std::map<int, std::pair<size_t, bool>> streams;
  for (const auto& [id, owedHere] : want) {
    std::vector<Seen>& answers = got[id];
    Check(answers.size() == owedHere.size(), "a request id is answered another number of times than it was asked",
          core::Cat(id, ": ", answers.size(), " answers for ", owedHere.size(), " requests"));
    // First the answers that must be exact; what remains must be the
    // answers of successful streams, each whole or interrupted.
    std::vector<const Owed*> tolerant;
    for (const Owed* o : owedHere) {
      if (o->stream >= 0 && p.shutdown) {
        tolerant.push_back(o);
        continue;
      }
      auto it = std::find_if(answers.begin(), answers.end(), [&](const Seen& s) { return s.text == o->answer; });
      if (it == answers.end()) {
        std::string detail = "want " + o->answer + "\n";
        for (const auto& s : answers) detail += "got  " + s.text + "\n";
        Violation("a request's answer is not the one it asks for", detail);
      }
      if (owedHere.size() == 1 && o->stream >= 0) streams[o->stream] = {it->at, false};
      answers.erase(it);
    }
    // Every stream's result is null, so any tolerant request may take any
    // of the remaining answers.
    const std::string cut = errorBody(json::Raw(id), mcp::Error{kInternalError, kInterrupted, {}});
    for (const Seen& s : answers) {
      const Owed& o = *tolerant.front();
      const bool interrupted = s.text == cut;
      Check(s.text == o.answer || interrupted, "a stream's answer is neither its result nor an interruption",
            "want " + o.answer + "\ngot  " + s.text);
      if (owedHere.size() == 1) streams[o.stream] = {s.at, interrupted};
    }
  }
  return streams;
}

// A stream's chunks: in order, exactly the provider's events, all before the
// answer; a prefix of them when interrupted, or when nothing waits for them
// (a notification's stream ends when the connection closes).
void checkChunks(const Plan& p, const std::map<std::string, std::vector<Seen>>& chunks,
                 const std::map<int, std::pair<size_t, bool>>& answered, size_t served) {
  std::map<std::string, std::vector<int>> bySID;
  for (size_t i = 0; i < p.streams.size(); ++i) bySID[p.streams[i].streamID].push_back(static_cast<int>(i));
  for (const auto& [sid, list] : chunks) {
    Check(bySID.contains(sid), "a chunk for a stream nobody asked for", list.front().text);
  }
  static const std::vector<Seen> none;
  for (const auto& [sid, frames] : bySID) {
    auto it = chunks.find(sid);
    const std::vector<Seen>& got = it == chunks.end() ? none : it->second;
    std::vector<std::string> texts;
    for (const Seen& s : got) texts.push_back(s.text);
    bool notification = false;
    for (int i : frames) notification = notification || !p.streams[i].request;
    for (const Seen& s : got) {
      Check(s.at < served || notification, "a request's chunk was written after ServeOn returned", s.text);
    }
    if (frames.size() == 1) {
      const StreamFrame& s = p.streams[frames[0]];
      auto a = answered.find(frames[0]);
      if (a == answered.end()) {
        // A notification, or a request sharing its id: no answer to hold the
        // chunks against.
        Check(isPrefix(texts, s.chunks), "a stream's chunks are not the provider's events in order",
              "got\n" + joined(texts) + "want\n" + joined(s.chunks));
        continue;
      }
      const auto [at, interrupted] = a->second;
      if (interrupted) {
        Check(texts.size() < s.chunks.size() && isPrefix(texts, s.chunks),
              "an interrupted stream's chunks are not a part of the provider's events",
              "got\n" + joined(texts) + "want\n" + joined(s.chunks));
      } else {
        Check(texts == s.chunks, "a stream's chunks are not exactly the provider's events",
              "got\n" + joined(texts) + "want\n" + joined(s.chunks));
      }
      for (const Seen& c : got) Check(c.at < at, "a stream's chunk came after its answer", c.text);
      continue;
    }
    // Streams sharing an id interleave; only their union is known.
    std::vector<std::string> all;
    for (int i : frames) all.insert(all.end(), p.streams[i].chunks.begin(), p.streams[i].chunks.end());
    std::sort(all.begin(), all.end());
    std::sort(texts.begin(), texts.end());
    if (!p.shutdown && !notification) {
      Check(texts == all, "streams sharing an id sent other chunks than their events",
            "got\n" + joined(texts) + "want\n" + joined(all));
    } else {
      Check(std::includes(all.begin(), all.end(), texts.begin(), texts.end()),
            "streams sharing an id sent chunks that are none of their events",
            "got\n" + joined(texts) + "want\n" + joined(all));
    }
  }
}

}  // namespace

void ServeTarget(std::string_view data) {
  // Odd lengths are served by the agent variant of the provider: the server
  // registers only one of the two, and an inserted or erased byte moves an
  // input from one to the other.
  const bool agent = data.size() % 2 == 1;
  const Plan p = planFor(data, agent);

  FakePlugin plainPlugin;
  FakeAgentPlugin agentPlugin;
  FakeBase& fake = agent ? static_cast<FakeBase&>(agentPlugin) : plainPlugin;

  FrameWriter out;
  GatedReader in(p.served, p.gate, out, p.answers.size());
  std::string end = Outcome(plugin::ServeOn(core::Context::Background(), fake, in, out));
  const size_t served = out.Count();
  // Handler tasks hold the connection, the plugin and both streams; all of
  // them go away before anything here does.
  AwaitWork("a server task is still running after its input ended");
  Check(end == p.end, "ServeOn ended otherwise than its frames say", end + " vs " + p.end);

  Check(fake.Inits.load() == (p.inits > 0 ? 1 : 0), "Init ran another number of times than once per served input",
        core::Cat(fake.Inits.load(), " runs for ", p.inits, " initialize frames"));
  Check(fake.Streams.load() == p.streamCalls, "the provider was asked for another number of turns",
        core::Cat(fake.Streams.load(), " vs ", p.streamCalls));
  Check(fake.ToolCalls.load() == p.toolCalls, "the tool was called another number of times",
        core::Cat(fake.ToolCalls.load(), " vs ", p.toolCalls));

  std::map<std::string, std::vector<Seen>> answers;
  std::map<std::string, std::vector<Seen>> chunks;
  int logs = 0;
  const std::vector<Written> writes = out.Writes();
  for (size_t i = 0; i < writes.size(); ++i) {
    const mcp::Frame& f = writes[i].frame;
    if (mcp::IsResponse(f)) {
      Check(i < served, "an answer was written after ServeOn returned", writes[i].bytes);
      answers[Compact(f.ID, "answer id")].push_back({i, body(f)});
      continue;
    }
    Check(mcp::IsNotification(f), "the server wrote a frame that is neither an answer nor a notification",
          writes[i].bytes);
    if (f.Method == plugin::kMethodProviderStreamChunk) {
      plugin::ProviderStreamChunkParams chunk;
      auto st = json::Unmarshal(f.Params.Text, chunk);
      Check(bool(st), "a chunk's params do not read", writes[i].bytes);
      chunks[chunk.StreamID].push_back({i, Compact(f.Params, "chunk params")});
    } else if (f.Method == plugin::kMethodHostLog) {
      ++logs;
      Check(Compact(f.Params, "log params") == kLogParams, "the log notification is not what Init logged",
            writes[i].bytes);
      Check(i < served || !p.initRequest, "Init logged after ServeOn returned though a request waited for it",
            writes[i].bytes);
    } else {
      Violation("the server sent a notification of its own", writes[i].bytes);
    }
  }
  // Init logs once; the log is lost only when the connection closed first.
  Check(logs <= p.inits && logs <= 1, "Init's log was sent more often than Init ran", core::Cat(logs));
  if (p.initRequest && !p.shutdown) Check(logs == 1, "Init's log is missing");

  checkChunks(p, chunks, checkAnswers(p, std::move(answers)), served);
}

}  // namespace fuzzing
