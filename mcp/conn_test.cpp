/*
 * Runs a connection against in-memory streams and compares the exact frames it writes with the
 * expected text. The simpler tests hand Serve a fixed input, let it run until that input ends, and
 * call WaitInflightHandlers before judging the output, since request handlers may still be working
 * when Serve returns. Tests that must act while Serve is running put it on its own thread and play
 * the other side over pipes; they have to close the input before joining, or Serve would keep
 * waiting for a frame.
 */
#include "mcp/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fakes/fakes.h"
#include "core/format.h"
#include "core/json/fields.h"
#include "core/json/reader.h"
#include "core/testing/give_up.h"
#include "core/testing/status_matchers.h"

namespace mcp::test {
// Params of the notifications sent by the concurrency test. That test's handler sends only values
// from 0 up, so -1 marks a field that was not filled in.
struct Progress {
  int64_t n = -1;
  int64_t req = -1;
};
}  // namespace mcp::test

// A specialization has to be declared in a namespace enclosing json, so mcp is closed before it
// and reopened after it. It must also come before the first Unmarshal into Progress.
template <>
struct json::Fields<mcp::test::Progress> {
  using R = mcp::test::Progress;
  static constexpr std::tuple Table{Field{"n", &R::n}, Field{"req", &R::req}};
};

namespace mcp {
namespace {

using core::test::FailsWith;
using core::test::IsOk;

using fakes::Framed;
using Reply = core::Result<std::optional<json::Value>>;

// Shared by the tests, so none of them cancels it; a test that needs cancellation derives its own
// context with WithCancel.
const core::Context kBackground = core::Context::Background();

// Frames follow each other with nothing in between, as they would on a real stream, so the reader
// has to find each boundary from the length header.
std::string Input(const std::vector<std::string>& bodies) {
  std::string all;
  for (const auto& b : bodies) all += Framed(b);
  return all;
}

// The frame bodies in a recorded output stream.
std::vector<std::string> Bodies(std::string data) {
  // The collector reads through this object, so it must be declared first and outlive it. The
  // result shows bodies only; a test that cares how the bytes were split over writes looks at
  // Writes() instead.
  fakes::StringReader in(std::move(data));
  fakes::FrameCollector frames(in);
  std::vector<std::string> out;
  while (auto body = frames.Next()) out.push_back(*body);
  return out;
}

using core::test::Await;

// Atomic because handlers may run on other threads than the test. Handlers hold a reference to it,
// so they must have finished before it goes out of scope.
struct Counters {
  std::atomic<int> count{0};
  std::atomic<int> sync{0};
};

// Gives each outcome a handler can have its own method name, so that a table row selects the
// outcome by the method in its frame.
void RegisterHandlers(Conn& c, Counters& n) {
  c.Register("echo", [](const core::Context&, const json::Raw& params) -> Reply {
    // Params are nested under a key so that absent ones show up as "none" and cannot be mistaken
    // for something the caller sent.
    return json::Value(json::Object{{"got", params.Present() ? json::Value(params) : json::Value("none")}});
  });
  c.Register("nothing", [](const core::Context&, const json::Raw&) -> Reply { return std::nullopt; });
  c.Register("fail", [](const core::Context&, const json::Raw&) -> Reply { return core::Fail("boom"); });
  // The record sits below an "outer" wrap. The expected answer has code 42, "teapot" and the data
  // but no "outer", so the record itself is what gets sent, not the text of the wrapped error.
  c.Register("record", [](const core::Context&, const json::Raw&) -> Reply {
    return core::Fail(core::Wrap("outer", AsError(Error{42, "teapot", json::Raw(R"({"k": [1, 2]})")})));
  });
  // The handler succeeds, but NaN has no JSON form, so the failure only appears when the answer is
  // encoded. The request must still be answered, with an error in place of the result.
  c.Register("nan", [](const core::Context&, const json::Raw&) -> Reply {
    return json::Value(json::Object{{"x", std::numeric_limits<double>::quiet_NaN()}});
  });
  // Counts first and then fails: the count proves that the handler ran, and the error would show
  // in the output if notifications were answered.
  c.Register("count", [&n](const core::Context&, const json::Raw&) -> Reply {
    ++n.count;
    return core::Fail("not answered");
  });
  c.Register("twice", [](const core::Context&, const json::Raw&) -> Reply { return json::Value("first"); });
  // Same name as the line above on purpose; the table expects "second" to be the answer.
  c.Register("twice", [](const core::Context&, const json::Raw&) -> Reply { return json::Value("second"); });
  // Goes into a registry of its own: a request for "sync" gets "method not found", while a
  // notification reaches this handler.
  c.RegisterSync("sync", [&n](const core::Context&, const json::Raw&) -> Reply {
    ++n.sync;
    return std::nullopt;
  });
}

// One row per kind of incoming frame, covering requests, responses, notifications and malformed
// mixtures. Rows are independent, as each gets a new connection, output and set of counters.
TEST(ConnServe, Dispatch) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    // Bodies in the order written; an empty list means that the connection must stay silent.
    std::vector<std::string> want;
    int count;
    int sync;
  };
  // The expected bodies are exact, so they also fix key order and spacing: params sent as { "a" :
  // 1 } come back as {"a":1}. An id is echoed in the form it came in, be it number, text or null.
  // A malformed frame is answered only if it carries an id; without one it is dropped and reading
  // goes on.
  const Case cases[] = {
      {"result with params",
       {R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{ "a" : 1 }})"},
       {R"({"jsonrpc":"2.0","id":1,"result":{"got":{"a":1}}})"}, 0, 0},
      {"no params",
       {R"({"jsonrpc":"2.0","id":1,"method":"echo"})"},
       {R"({"jsonrpc":"2.0","id":1,"result":{"got":"none"}})"}, 0, 0},
      {"nothing is answered as null",
       {R"({"jsonrpc":"2.0","id":1,"method":"nothing"})"},
       {R"({"jsonrpc":"2.0","id":1,"result":null})"}, 0, 0},
      {"null id echoed",
       {R"({"jsonrpc":"2.0","id":null,"method":"nothing"})"},
       {R"({"jsonrpc":"2.0","id":null,"result":null})"}, 0, 0},
      {"text id echoed",
       {R"({"jsonrpc":"2.0","id":"a-1","method":"nothing"})"},
       {R"({"jsonrpc":"2.0","id":"a-1","result":null})"}, 0, 0},
      {"unknown method",
       {R"({"jsonrpc":"2.0","id":1,"method":"no/such"})"},
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: \"no/such\""}})"}, 0, 0},
      {"sync registry does not serve requests",
       {R"({"jsonrpc":"2.0","id":1,"method":"sync"})"},
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: \"sync\""}})"}, 0, 0},
      {"plain error",
       {R"({"jsonrpc":"2.0","id":1,"method":"fail"})"},
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"boom"}})"}, 0, 0},
      {"error record through wrapping",
       {R"({"jsonrpc":"2.0","id":1,"method":"record"})"},
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":42,"message":"teapot","data":{"k":[1,2]}}})"}, 0, 0},
      {"result that cannot be encoded",
       {R"({"jsonrpc":"2.0","id":1,"method":"nan"})"},
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"marshal result: json: unsupported value: NaN"}})"},
       0, 0},
      {"later registration wins",
       {R"({"jsonrpc":"2.0","id":1,"method":"twice"})"},
       {R"({"jsonrpc":"2.0","id":1,"result":"second"})"}, 0, 0},
      {"id, method and result",
       {R"({"jsonrpc":"2.0","id":5,"method":"echo","result":1})"},
       {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"malformed frame"}})"}, 0, 0},
      {"id alone",
       {R"({"jsonrpc":"2.0","id":"q"})"},
       {R"({"jsonrpc":"2.0","id":"q","error":{"code":-32600,"message":"malformed frame"}})"}, 0, 0},
      {"neither id nor method, then the loop goes on",
       {R"({"jsonrpc":"2.0","params":[1]})", R"({"jsonrpc":"2.0","id":2,"method":"nothing"})"},
       {R"({"jsonrpc":"2.0","id":2,"result":null})"}, 0, 0},
      {"response nobody waits for", {R"({"jsonrpc":"2.0","id":9,"result":1})"}, {}, 0, 0},
      {"failing notification never answered", {R"({"jsonrpc":"2.0","method":"count"})"}, {}, 1, 0},
      {"notification with result still served", {R"({"jsonrpc":"2.0","method":"count","result":1})"}, {}, 1, 0},
      {"notification to a method with a result", {R"({"jsonrpc":"2.0","method":"echo"})"}, {}, 0, 0},
      {"unregistered notification", {R"({"jsonrpc":"2.0","method":"no/such"})"}, {}, 0, 0},
      {"sync notification", {R"({"jsonrpc":"2.0","method":"sync"})"}, {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = fakes::BufferedInput(Input(c.in));
    fakes::RecordingWriter out;
    auto conn = NewConn(in, out, kRolePlugin);
    // Declared after conn and therefore destroyed before it, so the wait below is what keeps a
    // running handler from touching counters that are gone.
    Counters n;
    RegisterHandlers(*conn, n);
    auto st = conn->Serve(kBackground);
    ASSERT_THAT(st, IsOk());
    // Without this the output could be compared before the answer has been written, and the
    // counters read before the handler has raised them.
    conn->WaitInflightHandlers();
    EXPECT_EQ(Bodies(out.Data()), c.want);
    EXPECT_EQ(n.count, c.count);
    EXPECT_EQ(n.sync, c.sync);
  }
}

TEST(ConnServe, SyncHandlerRunsOnTheReadLoop) {
  auto in = fakes::BufferedInput(
      Input({R"({"jsonrpc":"2.0","method":"sync"})", R"({"jsonrpc":"2.0","id":1,"method":"check"})"}));
  fakes::RecordingWriter out;
  auto conn = NewConn(in, out, kRolePlugin);
  // Plain rather than atomic, because the handler is expected to run on this thread, the one that
  // calls Serve. The done flag is atomic since "check" may read it from another thread.
  std::thread::id ranOn;
  std::atomic<bool> done{false};
  conn->RegisterSync("sync", [&](const core::Context&, const json::Raw&) -> Reply {
    ranOn = std::this_thread::get_id();
    done = true;
    return std::nullopt;
  });
  // The next frame is read only after the sync handler has returned.
  conn->Register("check", [&](const core::Context&, const json::Raw&) -> Reply { return json::Value(done.load()); });
  ASSERT_TRUE(conn->Serve(kBackground));
  conn->WaitInflightHandlers();
  // Serve was called directly and not on a helper thread, so the read loop's thread is the current
  // one.
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(Bodies(out.Data()), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":true})"});
}

// Separates input ends that count as a normal finish from those that Serve reports as an error.
TEST(ConnServe, Ending) {
  // Has no handler and needs no answer, so a row can begin with a good frame and still expect
  // empty output.
  const std::string notify = Framed(R"({"jsonrpc":"2.0","method":"no/such"})");
  // Would be answered if it were read, so placing it after a broken frame shows that Serve stopped
  // there.
  const std::string request = Framed(R"({"jsonrpc":"2.0","id":1,"method":"nothing"})");
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // empty: no error
  };
  // Running out inside a header, or before the first byte of a body, still ends Serve without an
  // error. Once part of the body has arrived it is an error: the "partial body" row announces 10
  // bytes and delivers 2. For "body not json" the parser's own message is computed, so the row
  // does not depend on its wording.
  const Case cases[] = {
      {"empty input", "", ""},
      {"between frames", notify, ""},
      {"inside a header line", notify + "Content-Le", ""},
      {"after the header section", notify + "Content-Length: 5\r\n\r\n", ""},
      {"partial body", notify + "Content-Length: 10\r\n\r\n{}", "read frame: read body (10 bytes): unexpected EOF"},
      {"body not json", Framed("nope") + request,
       "read frame: parse json: " + json::Parse("nope").error().Message() + R"( (body="nope"))"},
      {"wrong version", Framed(R"({"jsonrpc":"1.0","id":1,"method":"nothing"})") + request,
       R"(read frame: jsonrpc field = "1.0", want "2.0")"},
      {"no length", "X-Other: 1\r\n\r\n" + request, "read frame: missing Content-Length header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = fakes::OneByteInput(c.input);
    fakes::RecordingWriter out;
    auto conn = NewConn(in, out, kRolePlugin);
    Counters n;
    RegisterHandlers(*conn, n);
    auto st = conn->Serve(kBackground);
    conn->WaitInflightHandlers();
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, FailsWith(c.want));
    }
    // A frame that cannot be read is not answered, and nothing after it is read.
    EXPECT_EQ(out.Data(), "");
  }
}

// Nothing in this test cancels the handler, so only the end of the input can release it; if it did
// not, WaitInflightHandlers would hang.
TEST(ConnServe, InputEndCancelsHandlersAndCloses) {
  auto in = fakes::BufferedInput(Framed(R"({"jsonrpc":"2.0","id":1,"method":"wait"})"));
  fakes::RecordingWriter out;
  auto conn = NewConn(in, out, kRolePlugin);
  conn->Register("wait", [](const core::Context& ctx, const json::Raw&) -> Reply {
    ctx.Wait();
    return json::Value(ctx.Err()->Message());
  });
  ASSERT_TRUE(conn->Serve(kBackground));
  conn->WaitInflightHandlers();
  // The handler was released by the cancellation, yet its answer still has to reach the output.
  EXPECT_EQ(Bodies(out.Data()), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":"context canceled"})"});

  // Close was not called here; the end of Serve alone must make the connection refuse new
  // notifications.
  auto st = conn->Notify(kBackground, "late", std::nullopt);
  EXPECT_THAT(st, FailsWith("conn closed"));
  EXPECT_EQ(out.Writes().size(), 1u) << "only the answer, in one write";
}

TEST(ConnServe, CancelledServeContextReachesHandlers) {
  fakes::Pipe in;
  fakes::RecordingWriter out;
  auto conn = NewConn(in, out, kRolePlugin);
  // Lets the test cancel while the handler is known to be running, rather than before its request
  // has been dispatched.
  core::Event started;
  conn->Register("wait", [&](const core::Context& ctx, const json::Raw&) -> Reply {
    started.Set();
    ctx.Wait();
    return std::nullopt;
  });
  const core::Context ctx = core::Context::WithCancel(kBackground);
  // Written by the serve thread without a lock, so it may be read only after the join.
  core::Status served;
  std::thread serve([&] { served = conn->Serve(ctx); });
  ASSERT_TRUE(in.Write(Framed(R"({"jsonrpc":"2.0","id":1,"method":"wait"})")));
  started.Wait();
  ctx.Cancel();
  // The handler returns only once its context is cancelled.
  in.CloseWrite();
  serve.join();
  conn->WaitInflightHandlers();
  // A cancelled context is not reported as a failure: Serve ended because the input did.
  EXPECT_TRUE(served);
  EXPECT_EQ(Bodies(out.Data()), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":null})"});
}

// Close refuses outgoing notifications and cancels the handlers' contexts, but it does not stop
// the read loop or hold back answers.
TEST(ConnServe, AfterCloseStillReadsAndAnswers) {
  fakes::Pipe in;
  fakes::RecordingWriter out;
  auto conn = NewConn(in, out, kRolePlugin);
  core::Event started;
  conn->Register("wait", [&](const core::Context& ctx, const json::Raw&) -> Reply {
    started.Set();
    ctx.Wait();
    return json::Value("released");
  });
  conn->Register("check", [](const core::Context& ctx, const json::Raw&) -> Reply { return json::Value(ctx.Done()); });
  core::Status served;
  std::thread serve([&] { served = conn->Serve(kBackground); });

  ASSERT_TRUE(in.Write(Framed(R"({"jsonrpc":"2.0","id":1,"method":"wait"})")));
  // The close has to find the handler already waiting; otherwise its answer would not show that a
  // running handler is released.
  started.Wait();
  ASSERT_TRUE(conn->Close());
  // Fails while Serve is still running, so it is Close and not the end of the input that causes
  // it.
  auto st = conn->Notify(kBackground, "m", std::nullopt);
  EXPECT_THAT(st, FailsWith("conn closed"));

  // Read after the close: served with a context that is already cancelled.
  ASSERT_TRUE(in.Write(Framed(R"({"jsonrpc":"2.0","id":2,"method":"check"})")));
  in.CloseWrite();
  serve.join();
  conn->WaitInflightHandlers();
  EXPECT_TRUE(served);
  auto bodies = Bodies(out.Data());
  // The two handlers run independently and may answer in either order. The texts first differ at
  // the id, so sorting puts id 1 before id 2.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":"released"})",
                                              R"({"jsonrpc":"2.0","id":2,"result":true})"}));
}

// The connection has to go on reading through the reader it was given. If it started afresh on the
// underlying source, bytes that an earlier ReadFrame had pulled into the buffer would be lost.
TEST(NewConn, KeepsBytesAlreadyBuffered) {
  auto in = fakes::BufferedInput(
      Input({R"({"jsonrpc":"2.0","method":"skip"})", R"({"jsonrpc":"2.0","id":2,"method":"nothing"})"}));
  ASSERT_TRUE(ReadFrame(in));  // the second frame now sits in the buffer
  fakes::RecordingWriter out;
  auto conn = NewConn(in, out, kRolePlugin);
  Counters n;
  RegisterHandlers(*conn, n);
  ASSERT_TRUE(conn->Serve(kBackground));
  conn->WaitInflightHandlers();
  EXPECT_EQ(Bodies(out.Data()), std::vector<std::string>{R"({"jsonrpc":"2.0","id":2,"result":null})"});
}

TEST(ConnNotify, Frames) {
  // A frame goes out whole, header and body in one write.
  auto written = [](std::string_view body) {
    // One element stands for one write call. For the bare body of 32 bytes that is
    // "Content-Length: 32", the blank line and the body in a single string; a header written on
    // its own would make two elements and fail the comparison.
    return std::vector<std::string>{core::Cat("Content-Length: ", body.size(), "\r\n\r\n", body)};
  };
  const std::string bare = R"({"jsonrpc":"2.0","method":"a/b"})";
  struct Case {
    const char* name;
    // Absent and null differ: nullopt leaves the "params" key out, while a null value is written
    // as "params":null.
    std::optional<json::Value> params;
    // 1 makes the first write fail; 0 is for rows in which no write is meant to fail.
    int failAt;
    std::string err;  // empty: no error
    std::vector<std::string> writes;
  };
  // The object is built with z before a but written in key order, with "<" escaped. Infinity fails
  // in encoding, before any byte is written. A failed write is reported as "write header" although
  // header and body share that one call.
  const Case cases[] = {
      {"no params", std::nullopt, 0, "", written(bare)},
      {"null params", json::Value(), 0, "", written(R"({"jsonrpc":"2.0","method":"a/b","params":null})")},
      {"object params", json::Value(json::Object{{"z", 1}, {"a", "<"}}), 0, "",
       written(R"({"jsonrpc":"2.0","method":"a/b","params":{"a":"\u003c","z":1}})")},
      {"params that cannot be encoded", json::Value(std::numeric_limits<double>::infinity()), 0,
       "marshal params: json: unsupported value: +Inf", {}},
      {"write fails", std::nullopt, 1, "write header: write failed", {}},
  };
  // The context is not consulted: a cancelled one changes nothing.
  const core::Context cancelled = core::Context::WithCancel(kBackground);
  cancelled.Cancel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = fakes::BufferedInput("");
    fakes::RecordingWriter out(c.failAt);
    auto conn = NewConn(in, out, kRolePlugin);
    auto st = conn->Notify(cancelled, "a/b", c.params);
    if (c.err.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, FailsWith(c.err));
    }
    EXPECT_EQ(out.Writes(), c.writes);
  }
}

// Close passes on the closer's status and does not remember an earlier call, so two calls run the
// closer twice and fail twice.
TEST(ConnClose, ClosesTheCloserOnEveryCall) {
  auto in = fakes::BufferedInput("");
  fakes::RecordingWriter out;
  int closes = 0;
  auto conn = NewConn(in, out, kRolePlugin, [&]() -> core::Status {
    ++closes;
    return core::Fail("close failed");
  });
  for (int i = 0; i < 2; ++i) {
    auto st = conn->Close();
    EXPECT_THAT(st, FailsWith("close failed"));
  }
  EXPECT_EQ(closes, 2);
  // The connection counts as closed even though its closer failed.
  EXPECT_FALSE(conn->Notify(kBackground, "m", std::nullopt));

  // Without a closer there is nothing to fail, so closing again succeeds as well.
  auto plain = NewConn(in, out, kRoleHost);
  EXPECT_TRUE(plain->Close());
  EXPECT_TRUE(plain->Close());
  EXPECT_TRUE(out.Writes().empty());
}

// A live link: the test plays the other side over two pipes.
class LiveConn : public ::testing::Test {
 protected:
  // The connection reads toConn_ and writes fromConn_; the test uses the opposite ends through
  // Send and host_. conn_ must be set before the thread starts, because the thread uses it at
  // once.
  void SetUp() override {
    conn_ = NewConn(toConn_, fromConn_, kRolePlugin);
    serve_ = std::thread([this] { served_ = conn_->Serve(kBackground); });
  }
  // A failed ASSERT leaves the test body before its own Finish, and destroying a thread that is
  // still joinable ends the whole program. After a regular Finish the thread is no longer joinable
  // and nothing is left to do.
  void TearDown() override {
    if (serve_.joinable()) Finish();
  }
  void Send(std::string_view body) { ASSERT_TRUE(toConn_.Write(Framed(body))); }
  // Call blocks until its answer comes, and the test itself has to send that answer, so the call
  // needs another thread.
  std::future<core::Result<Frame>> CallAsync(const core::Context& ctx, std::string method,
                                             std::optional<json::Value> params = std::nullopt) {
    // The async policy is required: a deferred task would not start until its result is asked for,
    // and the test would wait in vain for the request. The arguments are captured by value because
    // the task may outlive this function's parameters.
    return std::async(std::launch::async, [this, ctx, method, params] { return conn_->Call(ctx, method, params); });
  }
  // Ends the input, waits for every task and returns what is left unread.
  std::vector<std::string> Finish() {
    // The order matters. Ending the input lets Serve return, and only after the handlers are done
    // may the output be closed, or late answers would be cut off. Closing the output is what ends
    // the loop below.
    toConn_.CloseWrite();
    serve_.join();
    conn_->WaitInflightHandlers();
    fromConn_.CloseWrite();
    std::vector<std::string> rest;
    while (auto body = host_.Next()) rest.push_back(*body);
    return rest;
  }

  fakes::Pipe toConn_;
  fakes::Pipe fromConn_;
  // Bound to fromConn_, so it must be declared after it.
  fakes::FrameCollector host_{fromConn_};
  std::shared_ptr<Conn> conn_;
  std::thread serve_;
  // Set on the serve thread; read it only after Finish has joined that thread.
  core::Status served_;
};

// This side numbers its calls 1, 3, 5, going up by two.
TEST_F(LiveConn, CallRoutesResponsesByNumericID) {
  auto first = CallAsync(kBackground, "ping", json::Value(json::Object{{"n", 1}}));
  // Reading the request before answering fixes the order; an answer sent too early could find no
  // call under its id.
  EXPECT_EQ(host_.Next(), R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"n":1}})");
  Send(R"({"jsonrpc":"2.0","id":1,"result":"one"})");
  auto r1 = Await(first);
  ASSERT_THAT(r1, IsOk());
  // Text holds the raw JSON, so the quotes belong to the expected value.
  EXPECT_EQ(r1->Result.Text, R"("one")");

  // The number as text names the same call.
  auto second = CallAsync(kBackground, "ping");
  EXPECT_EQ(host_.Next(), R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  Send(R"({"jsonrpc":"2.0","id":"3","result":"three"})");
  auto r2 = Await(second);
  ASSERT_THAT(r2, IsOk());
  EXPECT_EQ(r2->Result.Text, R"("three")");

  // A second answer, and ids that name no number, are dropped without a trace.
  Send(R"({"jsonrpc":"2.0","id":3,"result":"again"})");
  Send(R"({"jsonrpc":"2.0","id":"x","result":1})");
  Send(R"({"jsonrpc":"2.0","id":1.5,"result":1})");
  Send(R"({"jsonrpc":"2.0","id":null,"result":1})");

  // An error answer fails the call with its record.
  auto third = CallAsync(kBackground, "ping");
  // Id 5 follows 3 directly: the dropped answers used up no id and did not stop the connection.
  EXPECT_EQ(host_.Next(), R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  Send(R"({"jsonrpc":"2.0","id":5,"error":{"code":42,"message":"teapot","data":[1]}})");
  auto r3 = Await(third);
  ASSERT_THAT(r3, FailsWith("rpc error 42: teapot"));
  // The error text holds only code and message, so the data has to be checked on the record
  // itself.
  const Error* rec = r3.error().Find<Error>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code, 42);
  EXPECT_EQ(rec->Data.Text, "[1]");

  // Empty, so none of the dropped answers provoked a reply.
  EXPECT_EQ(Finish(), std::vector<std::string>{});
  EXPECT_TRUE(served_);
}

TEST_F(LiveConn, CallStopsOnCancelAndClose) {
  const core::Context ctx = core::Context::WithCancel(kBackground);
  auto cancelled = CallAsync(ctx, "slow");
  // Seeing the request first makes sure the cancel hits a call that is already under way.
  EXPECT_EQ(host_.Next(), R"({"jsonrpc":"2.0","id":1,"method":"slow"})");
  ctx.Cancel();
  auto r1 = Await(cancelled);
  EXPECT_THAT(r1, FailsWith("context canceled"));

  // Its late answer finds no entry; the next call still gets its own.
  Send(R"({"jsonrpc":"2.0","id":1,"result":"late"})");
  auto next = CallAsync(kBackground, "next");
  // The cancelled call's id 1 is not used again, so its late answer cannot be taken for this
  // call's.
  EXPECT_EQ(host_.Next(), R"({"jsonrpc":"2.0","id":3,"method":"next"})");
  Send(R"({"jsonrpc":"2.0","id":3,"result":"mine"})");
  auto r2 = Await(next);
  ASSERT_THAT(r2, IsOk());
  EXPECT_EQ(r2->Result.Text, R"("mine")");

  auto waiting = CallAsync(kBackground, "wait");
  EXPECT_EQ(host_.Next(), R"({"jsonrpc":"2.0","id":5,"method":"wait"})");
  // The call's own context stays live here, so only the close can wake it.
  ASSERT_TRUE(conn_->Close());
  auto r3 = Await(waiting);
  EXPECT_THAT(r3, FailsWith("conn closed"));

  // Called directly on the test's thread, since it must fail at once instead of waiting for an
  // answer.
  auto r4 = conn_->Call(kBackground, "after", std::nullopt);
  EXPECT_THAT(r4, FailsWith("conn closed"));
  // Nothing unread means that the refused call wrote no request and the cancelled one sent no
  // further message.
  EXPECT_EQ(Finish(), std::vector<std::string>{});
}

// Many handlers writing at once: every frame must arrive whole, and each
// request's notifications must precede its answer.
TEST_F(LiveConn, ConcurrentWritesKeepFramesWhole) {
  // With five notifications each, 200 requests make 1000 notifications and 200 answers, 1200
  // frames competing for one output.
  constexpr int kRequests = 200;
  constexpr int kNotes = 5;
  conn_->Register("work", [this](const core::Context& ctx, const json::Raw& params) -> Reply {
    for (int k = 0; k < kNotes; ++k) {
      // The params are the request's own number, so each notification names the request it belongs
      // to and its place k in that request's sequence.
      auto st = conn_->Notify(ctx, "progress", json::Value(json::Object{{"req", json::Value(params)}, {"n", k}}));
      if (!st) return core::Fail(st);
    }
    return json::Value(params);
  });
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    // The same i serves as id and as params, which later allows an answer to be checked against
    // its own id.
    requests += Framed(core::Cat(R"({"jsonrpc":"2.0","id":)", i, R"(,"method":"work","params":)", i, "}"));
  }
  ASSERT_TRUE(toConn_.Write(requests));

  std::map<int64_t, int64_t> notes;  // request -> notifications seen
  int answered = 0;
  // Only answers are counted. Because a request's notifications must come before its answer, the
  // last answer also means that no notification is outstanding.
  while (answered < kRequests) {
    auto body = host_.Next();
    ASSERT_TRUE(body);
    Frame f;
    // Bytes mixed in from another frame would break the length or the JSON, and so show up here or
    // in the check above.
    ASSERT_TRUE(json::Unmarshal(*body, f)) << *body;
    if (f.Method == "progress") {
      test::Progress p;
      ASSERT_TRUE(json::Unmarshal(f.Params.Text, p)) << *body;
      // The map starts a new request at 0, so its notifications must arrive as n = 0, 1, 2, 3, 4.
      // Those of different requests may mix freely.
      EXPECT_EQ(notes[p.req], p.n) << *body;
      notes[p.req] = p.n + 1;
      continue;
    }
    ASSERT_TRUE(IsResponse(f)) << *body;
    EXPECT_EQ(f.Result.Text, f.ID.Text) << *body;
    // The count must already be 5 when the answer arrives; a notification overtaken by its answer
    // would leave it lower.
    EXPECT_EQ(notes[std::stoll(f.ID.Text)], kNotes) << *body;
    ++answered;
  }
  EXPECT_EQ(Finish(), std::vector<std::string>{});
  // A notification naming an unknown request would have added a key beyond the 200.
  EXPECT_EQ(notes.size(), size_t{kRequests});
}

}  // namespace
}  // namespace mcp
