/*
 * Runs the server in process against fake plugins and compares the frames it writes as exact text.
 * A Host joins the two through a pair of pipes, with one thread inside ServeOn and one collecting
 * frames; a test passes request bodies to Send and takes the replies from Next. The fakes share
 * FakeBase, which records the calls it gets and turns a model word into a script of events. A test
 * declares its plugin before its Host, so the Host's destructor has stopped the server before the
 * plugin goes away.
 */
#include "plugin/serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "canonical/block.h"
#include "core/context.h"
#include "core/fakes/fakes.h"
#include "core/format.h"
#include "core/json/fields.h"
#include "core/queue.h"
#include "core/task.h"
#include "core/testing/give_up.h"
#include "core/testing/status_matchers.h"
#include "mcp/frame.h"
#include "plugin/plugin.h"

namespace plugin {
namespace {

using core::test::FailsWith;
using ::testing::StartsWith;

using core::test::kGiveUp;

// A one-shot signal whose wait gives up, so a broken server fails the test
// instead of hanging it.
class Signal {
 public:
  // The flag is not reset, so a Wait that begins after Set returns at once instead of missing the
  // notification.
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // False means that kGiveUp passed without a Set. The predicate covers both spurious wake-ups and
  // a Set that came first.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGiveUp, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Activation is left empty, which Validate turns into "lazy" on ServeOn's own copy. Name and
// version also appear in kInitAnswer and must change together with it.
plugin::Manifest TestManifest() {
  plugin::Manifest m;
  m.Name = "fake";
  m.Version = "1.2.3";
  m.Executable = "fake-plugin";
  return m;
}

// The number doubles as the text, so a lost or reordered event shows up in its frame: TextEvent(2)
// carries "2", as Chunk(id, 2) expects.
canonical::TurnEvent TextEvent(int i) {
  canonical::TurnEvent ev;
  ev.Type = std::string(canonical::kEventTextDelta);
  ev.Text = std::to_string(i);
  return ev;
}

struct StreamCall {
  std::string variant;  // "Stream" or "StreamWithAgent"
  std::string model;
  canonical::TurnRequest request;
  // Left empty by the plain variant, which is not given an agent.
  AgentContext agent;
};

// The behaviour every fake shares. A provider's model word is its script:
//   "fail"      Stream fails;
//   "none"      the queue is closed at once;
//   "events:N"  N text events, then the close;
//   "hold:N"    one event, then a wait for the turn's cancellation, then N
//               more events sent regardless of it, then the close and held.
class FakeBase : public virtual Plugin {
 public:
  // Producer tasks use this object after Script has returned, so they must end first. A "hold"
  // script whose turn is not cancelled would block here.
  ~FakeBase() override { tasks_.Wait(); }

  plugin::Manifest Manifest() const override { return ManifestToServe; }

  // The order of steps matters to the tests. InitHost is stored before InitEntered is set, so
  // whoever wakes on the signal can load it. OnInit runs before the outcome is returned, so what
  // it sends reaches the host ahead of the initialize answer.
  core::Status Init(const core::Context&, HostAPI& h) override {
    ++InitCalls;
    InitHost.store(&h);
    InitEntered.Set();
    // The result is ignored: if the gate is not opened, Init goes on after kGiveUp.
    if (InitGate) InitGate->Wait();
    if (OnInit) OnInit(h);
    if (!InitError.empty()) return core::Fail(InitError);
    return {};
  }

  // Returns a copy made under the lock, because another stream may be adding its call meanwhile.
  std::vector<StreamCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // ServeOn asks for the manifest as soon as the Host's server thread runs, so a test changes this
  // before it builds the Host.
  plugin::Manifest ManifestToServe = TestManifest();
  // Atomic, since Init runs on the server's side while the test reads from its own thread.
  std::atomic<int> InitCalls{0};
  std::atomic<HostAPI*> InitHost{nullptr};
  // Has no lock: tests write it before the Host exists, or after the first initialize answer, when
  // Init is not run again.
  std::string InitError;
  std::function<void(HostAPI&)> OnInit;
  Signal InitEntered;
  // Null lets Init run straight through. Otherwise the signal belongs to the test and has to
  // outlive the Host.
  Signal* InitGate = nullptr;
  Signal Held;  // a "hold" script has sent everything and closed its queue

 protected:
  // Notes the call before acting on the model word, so a call that fails is counted too. For a
  // working script the queue is returned at once while a task fills it; closing that queue is what
  // lets the server answer the request.
  core::Result<core::QueuePtr<canonical::TurnEvent>> Script(const core::Context& ctx, StreamCall call) {
    // Copied first, because the call is moved into the record below.
    std::string model = call.model;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    if (model == "fail") return core::Fail("boom");
    // Made with a size of 1, so a provider with many events soon depends on someone receiving
    // them.
    auto q = core::MakeQueue<canonical::TurnEvent>(1);
    if (model == "none") {
      q->Close();
      return q;
    }
    const bool hold = model.rfind("hold:", 0) == 0;
    // Takes what follows the colon: for "hold:50" the colon is at 4, the substring from 5 is "50"
    // and n is 50. A word without a colon is parsed whole, so a name such as "m" would throw.
    const int n = std::stoi(model.substr(model.find(':') + 1));
    // Counted before the task starts; counting inside it would let the destructor find nothing to
    // wait for. The task holds its own copies of the context and of the queue pointer.
    tasks_.Add();
    auto started = core::Go([this, ctx, q, n, hold] {
      if (hold) {
        // If the turn is cancelled before this first event gets in, the rest of the script is
        // skipped, but the queue is still closed below.
        if (q->Send(ctx, TextEvent(0))) {
          ctx.Wait();
          // Deliberately deaf to the cancellation: only a drained queue
          // lets these sends complete.
          for (int i = 1; i <= n; ++i) (void)q->Send(core::Context::Background(), TextEvent(i));
        }
      } else {
        for (int i = 0; i < n; ++i) {
          // A failed send means that nobody needs the rest, so the task goes straight to closing
          // the queue.
          if (!q->Send(ctx, TextEvent(i))) break;
        }
      }
      q->Close();
      if (hold) Held.Set();
      // Has to come last: once the count drops, the destructor may finish and the members used
      // above are gone.
      tasks_.Done();
    });
    // Without its task the queue would stay open and the count would not drop, so the test would
    // hang; stopping here shows the cause.
    if (!started) std::abort();
    return q;
  }

 private:
  mutable std::mutex mu_;
  std::vector<StreamCall> calls_;
  core::WaitGroup tasks_;
};

// Neither a tool nor a provider, so ServeOn registers just the methods common to all plugins.
class FakePlain final : public FakeBase {};

// FakeBase and ProviderPlugin share one virtual Plugin base, so FakeBase's Init and Manifest serve
// for both. StreamAsync is not overridden, which sends these tests through the default that runs
// Stream on the blocking pool.
class FakeProvider final : public FakeBase, public ProviderPlugin {
 public:
  core::Result<core::QueuePtr<canonical::TurnEvent>> Stream(const core::Context& ctx, const std::string& model,
                                                            canonical::TurnRequest req) override {
    return Script(ctx, StreamCall{"Stream", model, std::move(req), {}});
  }
};

class FakeAgentProvider final : public FakeBase, public ProviderPluginWithAgent {
 public:
  core::Result<core::QueuePtr<canonical::TurnEvent>> StreamWithAgent(const core::Context& ctx,
                                                                     const std::string& model, AgentContext agent,
                                                                     canonical::TurnRequest req) override {
    return Script(ctx, StreamCall{"StreamWithAgent", model, std::move(req), std::move(agent)});
  }
};

// Answers to both provider casts in ServeOn. The variant noted in the call tells which of the two
// was used.
class FakeBothProvider final : public FakeBase, public ProviderPlugin, public ProviderPluginWithAgent {
 public:
  core::Result<core::QueuePtr<canonical::TurnEvent>> Stream(const core::Context& ctx, const std::string& model,
                                                            canonical::TurnRequest req) override {
    return Script(ctx, StreamCall{"Stream", model, std::move(req), {}});
  }
  core::Result<core::QueuePtr<canonical::TurnEvent>> StreamWithAgent(const core::Context& ctx,
                                                                     const std::string& model, AgentContext agent,
                                                                     canonical::TurnRequest req) override {
    return Script(ctx, StreamCall{"StreamWithAgent", model, std::move(req), std::move(agent)});
  }
};

// Echoes its arguments as text; "fail" fails plainly, "rpc" with a
// protocol error record under a wrapping.
class FakeTool final : public FakeBase, public ToolPlugin {
 public:
  core::Result<ToolResult> CallTool(const core::Context&, const std::string& name, json::Raw args) override {
    if (name == "fail") return core::Fail("tool broke");
    // The record lies beneath "outer", yet the host must get code 42 and the message "custom": the
    // server has to find it through the wrapping and drop the outer text.
    if (name == "rpc") return core::Fail(core::Wrap("outer", mcp::AsError(mcp::Error{42, "custom", json::Raw(R"({"x":1})")})));
    ToolResult r;
    // The arguments follow a blank as received, so a call without any gives "echo " with the blank
    // at its end.
    r.Content = std::vector<ContentBlock>{{"text", name + " " + args.Text}};
    r.IsError = name == "flagged";
    return r;
  }
};

// The host's end: frames go in through one pipe and come back through the
// other, collected by a reader task of the harness.
// How fast the host takes the plugin's output: the pipe's capacity, and a
// pause after each frame it reads.
struct Pace {
  // The default puts no practical limit on the pipe, so the plugin's writes do not wait for the
  // host.
  size_t pipe = SIZE_MAX;
  std::chrono::microseconds pause{0};
};

class Host {
 public:
  // Both threads start in the body, when all members they use have been built. The plugin is held
  // by reference and must outlive this object.
  explicit Host(Plugin& p, core::Context ctx = core::Context::Background(), Pace pace = {})
      : fromPlugin_(pace.pipe), collector_(fromPlugin_) {
    reader_ = std::thread([this, pace] {
      while (auto body = collector_.Next()) {
        // Sleeps before taking the lock, so a slow pace holds back the pipe but not a test that is
        // waiting in Next.
        if (pace.pause.count() > 0) std::this_thread::sleep_for(pace.pause);
        std::lock_guard lock(mu_);
        frames_.push_back(std::move(*body));
        cv_.notify_all();
      }
    });
    // The status is written without a lock; Finish reads it after joining this thread, which
    // orders the two.
    server_ = std::thread([this, &p, ctx] { status_ = ServeOn(ctx, p, toPlugin_, fromPlugin_); });
  }

  // The server must stop before its output is closed, since it writes there. Closing that pipe
  // then ends the reader's loop, without which the join would not return.
  ~Host() {
    (void)Finish();
    fromPlugin_.CloseWrite();
    reader_.join();
  }

  // A failed ASSERT returns from this helper only; the calling test carries on, with the failure
  // recorded.
  void Send(std::string_view body) { ASSERT_TRUE(toPlugin_.Write(fakes::Framed(body))); }

  // The next frame the plugin wrote.
  std::string Next() {
    // After kGiveUp it records a failure and returns an empty string, which is no valid frame, so
    // the caller's comparison fails as well.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kGiveUp, [&] { return !frames_.empty(); })) {
      ADD_FAILURE() << "no frame from the plugin";
      return "";
    }
    std::string body = std::move(frames_.front());
    frames_.pop_front();
    return body;
  }

  // Ends the input and returns what ServeOn returned.
  core::Status Finish() {
    // May be called more than once: a test calls it for the status, then the destructor calls it
    // again and gets past the join. Ending the input is what makes ServeOn return.
    if (server_.joinable()) {
      toPlugin_.CloseWrite();
      server_.join();
    }
    return status_;
  }

 private:
  fakes::Pipe toPlugin_;
  // Must stay above collector_, which is built from it: members are initialised in the order of
  // their declaration.
  fakes::Pipe fromPlugin_;
  fakes::FrameCollector collector_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  std::thread reader_;
  std::thread server_;
  core::Status status_;
};

// Absent params leave the member out, while the text "null" writes it as null; the server tells
// the two apart. The method and the params go in unescaped, so params must already be JSON.
std::string Request(int id, std::string_view method, std::optional<std::string_view> params = std::nullopt) {
  std::string body = core::Cat(R"({"jsonrpc":"2.0","id":)", id, R"(,"method":")", method, "\"");
  if (params) body += core::Cat(R"(,"params":)", *params);
  return body + "}";
}

// Having no id is what makes this a notification, to which the server sends no answer.
std::string Notification(std::string_view method) {
  return core::Cat(R"({"jsonrpc":"2.0","method":")", method, "\"}");
}

// The result is pasted in as text, so it must match the server's encoding exactly, member order
// and spacing included.
std::string Result(int id, std::string_view result) {
  return core::Cat(R"({"jsonrpc":"2.0","id":)", id, R"(,"result":)", result, "}");
}

// The message is marshalled, not pasted, because some expected texts hold quotes, as in: method
// not found: "tools/call".
std::string ErrorAnswer(int id, int code, std::string_view message) {
  return core::Cat(R"({"jsonrpc":"2.0","id":)", id, R"(,"error":{"code":)", code,
                   R"(,"message":)", json::Marshal(std::string(message)).value(), "}}");
}

// Spells out by hand the text ChunkEncoder builds, so a change to that prefix or to the event's
// encoding shows here.
std::string Chunk(std::string_view streamID, int i) {
  return core::Cat(R"({"jsonrpc":"2.0","method":"orvane/provider/stream/chunk","params":{"stream_id":")", streamID,
                   R"(","event":{"type":"text_delta","text":")", i, R"("}}})");
}

// On bad input it records a failure and still returns the frame, so a caller must check what it
// reads from it.
mcp::Frame Decode(const std::string& body) {
  mcp::Frame f;
  EXPECT_TRUE(json::Unmarshal(body, f)) << body;
  return f;
}

// Reads n frames and orders them by id, for answers of concurrent requests.
std::vector<std::string> AnswersById(Host& host, int n) {
  std::map<int64_t, std::string> byId;
  for (int i = 0; i < n; ++i) {
    std::string body = host.Next();
    // Parsing the id sorts by number, with 10 after 9. An id that is no number goes under -1, and
    // a repeated id replaces the earlier body, leaving fewer than n results.
    byId[mcp::parseInt64(Decode(body).ID.Text).value_or(-1)] = body;
  }
  std::vector<std::string> out;
  for (auto& [id, body] : byId) out.push_back(body);
  return out;
}

// The same for all fakes, as the handler names the tools capability whatever the plugin is.
constexpr char kInitAnswer[] =
    R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"fake","version":"1.2.3"}})";

// The three requests carry an object, no params and null; the handler does not look at them, so
// the answers differ just in their id.
TEST(ServeInitialize, AnswersTheSameEveryTimeAndRunsInitOnce) {
  FakePlain p;
  Host host(p);
  host.Send(Request(1, "initialize", R"({"protocolVersion":"2024-11-05","capabilities":{}})"));
  EXPECT_EQ(host.Next(), Result(1, kInitAnswer));
  host.Send(Request(2, "initialize"));
  EXPECT_EQ(host.Next(), Result(2, kInitAnswer));
  host.Send(Request(3, "initialize", "null"));
  EXPECT_EQ(host.Next(), Result(3, kInitAnswer));
  EXPECT_EQ(p.InitCalls.load(), 1);
  EXPECT_TRUE(host.Finish());
}

TEST(ServeInitialize, KeepsTheFirstFailure) {
  FakePlain p;
  p.InitError = "no config";
  Host host(p);
  host.Send(Request(1, "initialize"));
  // The prefix is added for each answer and the stored error stays bare, so the second answer does
  // not repeat it.
  EXPECT_EQ(host.Next(), ErrorAnswer(1, -32603, "plugin init: no config"));
  p.InitError.clear();  // would succeed now, but Init is not run again
  host.Send(Request(2, "initialize"));
  EXPECT_EQ(host.Next(), ErrorAnswer(2, -32603, "plugin init: no config"));
  EXPECT_EQ(p.InitCalls.load(), 1);
  // The server goes on serving.
  host.Send(Request(3, "tools/list"));
  // The manifest has no tool list, and an unset list is written as null, not as an empty array.
  EXPECT_EQ(host.Next(), Result(3, R"({"tools":null})"));
}

TEST(ServeInitialize, ConcurrentRequestsAllSeeTheOneOutcome) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing Init" : "succeeding Init");
    FakePlain p;
    if (fails) p.InitError = "no config";
    // Declared before the Host, since Init may still be waiting on it while the server runs.
    Signal gate;
    p.InitGate = &gate;
    Host host(p);
    constexpr int kRequests = 16;
    for (int id = 1; id <= kRequests; ++id) host.Send(Request(id, "initialize"));
    ASSERT_TRUE(p.InitEntered.Wait());
    // Opened after all sixteen requests have been sent and Init has been entered, so that requests
    // can pile up behind the one running Init instead of coming after it.
    gate.Set();
    std::vector<std::string> answers = AnswersById(host, kRequests);
    // Also catches a request answered twice: its second body would replace the first and leave the
    // list short.
    ASSERT_EQ(answers.size(), size_t{kRequests});
    for (int id = 1; id <= kRequests; ++id) {
      // Ids start at 1 and the answers are sorted by id, so request 1 is at index 0.
      EXPECT_EQ(answers[id - 1], fails ? ErrorAnswer(id, -32603, "plugin init: no config") : Result(id, kInitAnswer));
    }
    EXPECT_EQ(p.InitCalls.load(), 1);
  }
}

TEST(ServeInitialize, HostServicesSendNotifications) {
  FakePlain p;
  p.OnInit = [](HostAPI& h) {
    h.Log("info", "ready", json::Object{{"n", 1}, {"a", "<x>"}});
    h.Log("info", "bare", std::nullopt);
    h.Log("info", "unwritable", json::Object{{"bad", std::numeric_limits<double>::quiet_NaN()}});  // dropped
    h.EmitNotification("custom/ping", json::Object{{"k", true}});
  };
  Host host(p);
  host.Send(Request(1, "initialize"));
  EXPECT_EQ(host.Next(),
            R"({"jsonrpc":"2.0","method":"orvane/host/log","params":{"attrs":{"a":"\u003cx\u003e","n":1},"level":"info","msg":"ready"}})");
  EXPECT_EQ(host.Next(), R"({"jsonrpc":"2.0","method":"orvane/host/log","params":{"attrs":null,"level":"info","msg":"bare"}})");
  // Follows the "bare" log directly, which proves that the log holding a NaN, a value JSON cannot
  // express, left no frame behind.
  EXPECT_EQ(host.Next(), R"({"jsonrpc":"2.0","method":"custom/ping","params":{"k":true}})");
  // Comes after the notifications because they were sent from within Init, and the answer waits
  // for Init to return.
  EXPECT_EQ(host.Next(), Result(1, kInitAnswer));
}

TEST(ServeLifecycle, NotificationsAndExitLeaveTheServerRunning) {
  FakePlain p;
  Host host(p);
  host.Send(Notification("initialized"));
  host.Send(Notification("exit"));
  // As a request the same method gets a null answer. It does not stop the server, which runs until
  // its input ends.
  host.Send(Request(1, "exit"));
  host.Send(Request(2, "initialized", "{}"));
  // Notifications are never answered, so the next frames are the answers.
  std::vector<std::string> answers = AnswersById(host, 2);
  // Taken by id, as the two requests may be answered in either order.
  EXPECT_EQ(answers[0], Result(1, "null"));
  EXPECT_EQ(answers[1], Result(2, "null"));
  host.Send(Request(3, "tools/list"));
  EXPECT_EQ(host.Next(), Result(3, R"({"tools":null})"));
  EXPECT_TRUE(host.Finish());
}

TEST(ServeOn, RefusesAnInvalidManifestBeforeReadingInput) {
  // Fails the test on a read, and reports the end of input so that ServeOn would still return.
  class NoReads final : public core::Reader {
   public:
    core::Result<size_t> Read(char*, size_t) override {
      ADD_FAILURE() << "input read";
      return core::Fail(core::EndOfInputError());
    }
  };
  FakeProvider p;
  p.ManifestToServe.Name.clear();
  NoReads in;
  fakes::RecordingWriter out;
  auto st = ServeOn(core::Context::Background(), p, in, out);
  ASSERT_THAT(st, FailsWith("manifest invalid: manifest.name is required"));
  // The validation error stays reachable beneath the prefix, so a caller can get at it without
  // parsing text.
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->Message(), "manifest.name is required");
  EXPECT_TRUE(out.Writes().empty());
  EXPECT_EQ(p.InitCalls.load(), 0);
}

TEST(ServeOn, ReturnsTheReadFailure) {
  FakePlain p;
  // The header promises two bytes and one follows. Input that ends inside a frame is a failure,
  // whereas an end between frames, as Finish produces, is a normal stop.
  fakes::StringReader in("Content-Length: 2\r\n\r\n{");
  fakes::RecordingWriter out;
  auto st = ServeOn(core::Context::Background(), p, in, out);
  EXPECT_THAT(st, FailsWith(StartsWith("read frame: ")));
}

TEST(ServeTools, ListsTheManifestsToolContracts) {
  FakeTool p;
  ToolContract echo;
  echo.Name = "echo";
  echo.Description = "says it back";
  // Sent on without its blanks, unlike the arguments of a call, which reach the tool byte for
  // byte.
  echo.InputSchema = json::Raw(R"({ "type" : "object" })");
  ToolContract bare;
  bare.Name = "bare";
  p.ManifestToServe.Contracts.Tools = std::vector{echo, bare};
  Host host(p);
  host.Send(Request(1, "tools/list"));
  EXPECT_EQ(host.Next(),
            Result(1, R"({"tools":[{"name":"echo","description":"says it back","inputSchema":{"type":"object"}},)"
                      R"({"name":"bare","description":""}]})"));
}

TEST(ServeTools, CallsTheToolAndReportsItsErrors) {
  FakeTool p;
  // One server takes all the cases in turn, so each failure is also followed by proof that it
  // still answers.
  Host host(p);
  struct Case {
    const char* name;
    std::optional<std::string_view> params;
    std::string want;  // for id 1
  };
  // Missing and null params fail at different steps. Missing ones are empty text, which does not
  // parse; null decodes to a record with an empty name, which the handler then refuses.
  const Case cases[] = {
      {"arguments kept byte for byte", R"({"name":"echo","arguments":{ "a" : [1, 2] }})",
       Result(1, R"({"content":[{"type":"text","text":"echo { \"a\" : [1, 2] }"}]})")},
      {"no arguments", R"({"name":"echo"})", Result(1, R"({"content":[{"type":"text","text":"echo "}]})")},
      {"error flag", R"({"name":"flagged","arguments":null})",
       Result(1, R"({"content":[{"type":"text","text":"flagged null"}],"isError":true})")},
      {"no params", std::nullopt, ErrorAnswer(1, -32603, "parse tools/call params: unexpected end of JSON input")},
      {"null params", "null", ErrorAnswer(1, -32603, "tools/call: name is required")},
      {"empty name", R"({"name":""})", ErrorAnswer(1, -32603, "tools/call: name is required")},
      {"name as number", R"({"name":3})",
       ErrorAnswer(1, -32603,
                   R"(parse tools/call params: json: cannot unmarshal number 3 into field "name" of type string)")},
      {"plain failure unprefixed", R"({"name":"fail"})", ErrorAnswer(1, -32603, "tool broke")},
      {"protocol error record", R"({"name":"rpc"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":42,"message":"custom","data":{"x":1}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id can be reused because each answer is read before the next request goes out.
    host.Send(Request(1, "tools/call", c.params));
    EXPECT_EQ(host.Next(), c.want);
  }
}

TEST(ServeTools, CallIsUnknownToOtherPlugins) {
  FakeProvider p;
  Host host(p);
  host.Send(Request(1, "tools/call", R"({"name":"echo"})"));
  // The method is registered for tool plugins alone, so the call is refused before its params are
  // looked at.
  EXPECT_EQ(host.Next(), ErrorAnswer(1, -32601, R"(method not found: "tools/call")"));
}

TEST(ServeStream, UnknownToPluginsThatAreNoProvider) {
  FakeTool p;
  Host host(p);
  host.Send(Request(1, "orvane/provider/stream", R"({"stream_id":"s","model":"none"})"));
  EXPECT_EQ(host.Next(), ErrorAnswer(1, -32601, R"(method not found: "orvane/provider/stream")"));
}

// The same bad requests, for the plain and the agent variant.
template <class P>
void ExpectBadStreamRequestsRefused(std::string_view providerPrefix) {
  P p;
  Host host(p);
  // The prefix marks requests refused while decoding; the missing-field texts lack it because they
  // come from the checks made afterwards.
  const std::string parse = "parse orvane/provider/stream params: ";
  struct Case {
    const char* name;
    std::optional<std::string_view> params;
    std::string want;
  };
  // Follows the order of the checks: decoding, stream id, model, provider. With "{}" both fields
  // are missing and the id is reported. Paths count from zero, so message.content[2] is the third
  // block and tool_result.content[1] the second one inside it.
  const Case cases[] = {
      {"no params", std::nullopt, parse + "unexpected end of JSON input"},
      {"null params", "null", "orvane/provider/stream: stream_id is required"},
      {"neither id nor model", "{}", "orvane/provider/stream: stream_id is required"},
      {"no model", R"({"stream_id":"s"})", "orvane/provider/stream: model is required"},
      {"id as number", R"({"stream_id":1,"model":"m"})",
       parse + R"(json: cannot unmarshal number 1 into field "stream_id" of type string)"},
      {"system block without type", R"({"stream_id":"s","model":"m","request":{"system":[{"text":"x"}]}})",
       parse + "turn_request.system[0]: block missing 'type' field"},
      {"block three deep",
       R"({"stream_id":"s","model":"m","request":{"messages":[{"role":"user","content":[
           {"type":"text","text":"a"},{"type":"text","text":"b"},
           {"type":"tool_result","content":[{"type":"text"},{"type":"image"}]}]}]}})",
       parse + R"(message.content[2]: tool_result.content[1]: unknown block type: "image")"},
      {"content as string", R"({"stream_id":"s","model":"m","request":{"messages":[{"content":"hi"}]}})",
       parse + R"(json: cannot unmarshal string into field "content" of type array)"},
      {"provider fails", R"({"stream_id":"s","model":"fail"})", std::string(providerPrefix) + ": boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.Send(Request(7, "orvane/provider/stream", c.params));
    EXPECT_EQ(host.Next(), ErrorAnswer(7, -32603, c.want));
  }
  // Only the failing provider call got through to the provider.
  ASSERT_EQ(p.Calls().size(), 1u);
  EXPECT_EQ(p.Calls()[0].model, "fail");
}

TEST(ServeStream, RefusesBadRequests) {
  {
    SCOPED_TRACE("plain");
    ExpectBadStreamRequestsRefused<FakeProvider>("provider.Stream");
  }
  {
    SCOPED_TRACE("agent");
    ExpectBadStreamRequestsRefused<FakeAgentProvider>("provider.StreamWithAgent");
  }
}

// The answer comes after the last chunk because the server replies once the provider's queue has
// closed and its events have been passed on.
TEST(ServeStream, ForwardsEveryEventThenAnswers) {
  FakeProvider p;
  Host host(p);
  host.Send(Request(1, "orvane/provider/stream", R"({"stream_id":"s1","model":"events:3"})"));
  EXPECT_EQ(host.Next(), Chunk("s1", 0));
  EXPECT_EQ(host.Next(), Chunk("s1", 1));
  EXPECT_EQ(host.Next(), Chunk("s1", 2));
  EXPECT_EQ(host.Next(), Result(1, "null"));

  // A queue closed without events gives no chunks, just the answer.
  host.Send(Request(2, "orvane/provider/stream", R"({"stream_id":"s2","model":"none"})"));
  EXPECT_EQ(host.Next(), Result(2, "null"));
}

TEST(ServeStream, PassesTheTurnToTheProvider) {
  FakeProvider p;
  Host host(p);
  // The outer model picks the script and is what the provider is called with; "other" inside the
  // request must arrive untouched in the turn. The agent id has no place in a plain provider's
  // call.
  host.Send(Request(1, "orvane/provider/stream",
                    R"({"stream_id":"s","model":"none","agent_id":"ignored","request":{"model":"other",)"
                    R"("system":[{"type":"text","text":"sys"}],"max_tokens":9}})"));
  EXPECT_EQ(host.Next(), Result(1, "null"));
  host.Send(Request(2, "orvane/provider/stream", R"({"stream_id":"s","model":"none"})"));
  EXPECT_EQ(host.Next(), Result(2, "null"));

  auto calls = p.Calls();
  // Stops the test here if a call is missing, since the lines below index into the list.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].variant, "Stream");
  EXPECT_EQ(calls[0].model, "none");
  EXPECT_EQ(calls[0].request.Model, "other");
  EXPECT_EQ(calls[0].request.MaxTokens, 9);
  ASSERT_EQ(calls[0].request.System->size(), 1u);
  // Casting to a reference throws if the block is of another type, so a wrong kind fails the test
  // instead of reading through a null pointer.
  EXPECT_EQ(dynamic_cast<const canonical::TextBlock&>(*calls[0].request.System->front()).Text, "sys");
  // Without "request": an empty turn, as nothing was decoded.
  EXPECT_EQ(json::Marshal(calls[1].request).value(), json::Marshal(canonical::TurnRequest{}).value());
}

TEST(ServeStream, AgentVariantGetsTheAgentAndWinsOverThePlainOne) {
  FakeAgentProvider agent;
  FakeBothProvider both;
  // The two fakes have different types, so the casts give the list one type. ServeOn still finds
  // the provider kinds, as it casts from the live object.
  for (FakeBase* p : {static_cast<FakeBase*>(&agent), static_cast<FakeBase*>(&both)}) {
    Host host(*p);
    host.Send(Request(1, "orvane/provider/stream",
                      R"({"stream_id":"s","model":"events:1","agent_id":"a1","agent_workspace":"/w"})"));
    EXPECT_EQ(host.Next(), Chunk("s", 0));
    EXPECT_EQ(host.Next(), Result(1, "null"));
    // Sent without agent members: the empty values checked below show that nothing carries over
    // from the first request.
    host.Send(Request(2, "orvane/provider/stream", R"({"stream_id":"s","model":"none"})"));
    EXPECT_EQ(host.Next(), Result(2, "null"));

    auto calls = p->Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const StreamCall& call : calls) EXPECT_EQ(call.variant, "StreamWithAgent");
    EXPECT_EQ(calls[0].agent.AgentID, "a1");
    EXPECT_EQ(calls[0].agent.Workspace, "/w");
    EXPECT_EQ(calls[1].agent.AgentID, "");
    EXPECT_EQ(calls[1].agent.Workspace, "");
  }
}

TEST(ServeShutdown, FailsTheRunningStreamAndDrainsIt) {
  FakeProvider p;
  Host host(p);
  host.Send(Request(1, "initialize"));
  EXPECT_EQ(host.Next(), Result(1, kInitAnswer));
  // Kept to log after the shutdown; the server is still running then and holds the host services.
  HostAPI* services = p.InitHost.load();
  ASSERT_NE(services, nullptr);

  // More events than any queue holds: they get through only if drained.
  host.Send(Request(2, "orvane/provider/stream", R"({"stream_id":"s","model":"hold:50"})"));
  // Reading this chunk first makes sure that the stream is under way when the shutdown arrives.
  EXPECT_EQ(host.Next(), Chunk("s", 0));
  host.Send(Request(3, "shutdown"));
  // The connection is closed from a task of its own, so the stream's failure
  // may be written before or after the shutdown's own answer.
  std::vector<std::string> answers{host.Next(), host.Next()};
  std::sort(answers.begin(), answers.end());
  // Once cancelled, the script sends event 1, which the closed connection refuses. That fails the
  // request, and the events still to come must be received and discarded.
  std::vector<std::string> want{Result(3, "null"), ErrorAnswer(2, -32603, "notify chunk: conn closed")};
  // Sorting both lists makes the comparison hold for either order of arrival.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(answers, want);
  // Held is set after the fiftieth late event went in and the queue was closed, so a provider
  // stuck in a send makes this wait give up.
  EXPECT_TRUE(p.Held.Wait()) << "the provider's sends never completed";

  // Logs are dropped from now on, and requests still answered: the next
  // frame is the answer, with no stray chunk or log before it.
  services->Log("info", "after shutdown", std::nullopt);
  host.Send(Request(4, "tools/list"));
  EXPECT_EQ(host.Next(), Result(4, R"({"tools":null})"));
  // Requests are still answered after the close; a stream without events succeeds because it has
  // no chunk to send.
  host.Send(Request(5, "orvane/provider/stream", R"({"stream_id":"t","model":"none"})"));
  EXPECT_EQ(host.Next(), Result(5, "null"));
  EXPECT_TRUE(host.Finish());
}

TEST(ServeStream, ConcurrentStreamsKeepEachStreamsOrder) {
  constexpr int kStreams = 64;
  constexpr int kEvents = 200;
  struct Case {
    const char* name;
    Pace pace;
  };
  // A slow host fills the pipe: every turn then waits on the writer, the
  // writer on the host, and the order must hold all the same.
  const Case cases[] = {
      {"a host that keeps up", {}},
      {"a slow host behind a small pipe", {4096, std::chrono::microseconds(20)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider p;
    // With the slow pace the reader sleeps 20 microseconds after each of 12,864 frames, at least a
    // quarter of a second in all, while the pipe takes 4096 bytes.
    Host host(p, core::Context::Background(), c.pace);
    for (int s = 0; s < kStreams; ++s) {
      host.Send(Request(s, "orvane/provider/stream",
                        core::Cat(R"({"stream_id":"s)", s, R"(","model":"events:)", kEvents, R"("})")));
    }
    // For each stream, the number of the event due next, which is also the count of chunks seen so
    // far.
    std::vector<int> next(kStreams, 0);
    std::vector<bool> answered(kStreams, false);
    // Each stream yields its chunks and one answer: 64 * (200 + 1) = 12,864 frames, interleaved in
    // any way between streams.
    for (int n = 0; n < kStreams * (kEvents + 1); ++n) {
      std::string body = host.Next();
      ASSERT_FALSE(body.empty());
      mcp::Frame f = Decode(body);
      // An answer carries no method, which tells it from a chunk.
      if (f.Method.empty()) {
        // Request ids were the stream numbers, so the id leads back to the stream. One that cannot
        // be parsed becomes -1 and fails the range check before it is used as an index.
        int s = static_cast<int>(mcp::parseInt64(f.ID.Text).value_or(-1));
        ASSERT_TRUE(s >= 0 && s < kStreams) << body;
        EXPECT_EQ(body, Result(s, "null"));
        EXPECT_EQ(next[s], kEvents) << "stream " << s << " answered before its last chunk";
        answered[s] = true;
        continue;
      }
      ProviderStreamChunkParams chunk;
      ASSERT_TRUE(json::Unmarshal(f.Params.Text, chunk)) << body;
      // Drops the leading "s" of the stream id: "s12" gives 12.
      int s = std::stoi(chunk.StreamID.substr(1));
      ASSERT_TRUE(s >= 0 && s < kStreams) << body;
      EXPECT_FALSE(answered[s]) << "chunk after the answer of stream " << s;
      // Comparing the whole body with the event due catches a lost, repeated or swapped event, and
      // text mixed in from another stream.
      EXPECT_EQ(body, Chunk(chunk.StreamID, next[s])) << "stream " << s << " out of order";
      ++next[s];
    }
    // The frame count alone could be met by a repeated answer, so this checks that all 64 streams
    // were answered.
    EXPECT_EQ(std::count(answered.begin(), answered.end(), true), kStreams);
    EXPECT_TRUE(host.Finish());
  }
}

}  // namespace
}  // namespace plugin
