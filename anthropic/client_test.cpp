/*
 * Drives the streaming client end to end against servers on the loopback interface and checks what
 * reaches both sides. Most tests follow one path: the fixture installs a handler and starts a TLS
 * server, the client posts to it, and the returned queue is drained under a watchdog and compared
 * with what the handler wrote. Handlers run on the server's threads, so what they share with a
 * test is locked, atomic, copied or held by shared pointer. Tests of stalls and cancellation hold
 * a handler or the receiver still, then look at the queue's room and closed state. A handler held
 * on the release event goes on only at teardown.
 */
#include "anthropic/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "anthropic/sse.h"
#include "core/fakes/fakes.h"
#include "core/json/fields.h"
#include "core/loop.h"
#include "core/task.h"
#include "core/testing/give_up.h"
#include "core/testing/status_matchers.h"
#include "tests/support/certs.h"
#include "tests/support/ports.h"
#include "tests/support/h2_server.h"
#include "tests/support/tls_server.h"

namespace anthropic {
namespace {

using core::test::FailsWith;
using core::test::IsOk;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The initialiser runs before main, which registers the environment in time for the first test.
// GoogleTest owns the object from then on, and the variable exists only to make the call happen.
[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new support::NetworkEnvironment);

// The bearer token of the clients made here. The failure cases search error texts for it, so it
// has to be a string that would not turn up there by chance.
constexpr const char* kKey = "sk-test-secret";
// What a prompt answer (to a cancellation, a deadline) must beat.
constexpr auto kPrompt = 5s;

using core::test::kGiveUp;
using core::test::WaitUntil;
using core::test::Watchdog;

// The events are the whole stream only when closed is true; after a watchdog stop they are just
// what had arrived by then. Tests therefore check closed before comparing events.
struct Drained {
  std::vector<Event> events;
  bool closed = false;  // false: the watchdog ended the wait
};

// Receives until the queue is closed and empty, or until the watchdog's context ends the wait, so
// a stream that hangs becomes a failed check and not a hung test run.
Drained Drain(core::Queue<Event>& q) {
  Watchdog dog;
  Drained d;
  while (auto e = q.Receive(dog.Ctx)) d.events.push_back(std::move(*e));
  // Both halves are needed: the loop also ends when the watchdog fires, and a queue may be closed
  // by then with events still in it.
  d.closed = q.Closed() && !dog.Ctx.Done();
  return d;
}

std::vector<std::string> Types(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.Type);
  return out;
}

// Comparing the marshalled form covers the whole event at once and prints readably on a mismatch.
// The result is dereferenced unchecked, so the events passed in must be ones that can be
// marshalled.
std::vector<std::string> AsJSON(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(*json::Marshal(e));
  return out;
}

// The blank line is what ends a server-sent event. The argument must hold no line break, since the
// text after one would be read as a new field.
std::string Data(std::string_view event) { return "data: " + std::string(event) + "\n\n"; }

const std::string kEvents =
    "event: message_start\n" +
    Data(R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":5}}})") +
    Data(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
    Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello, w\u00f6rld"}})") +
    Data(R"({"type":"content_block_stop","index":0})") +
    Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})") +
    Data(R"({"type":"message_stop"})");

// The reference result for the network tests: the same bytes go through the parser with no HTTP
// between. Nothing receives until the parser returns, so the queue needs room for all the events
// of the body.
std::vector<std::string> ParsedInMemory(const std::string& body) {
  fakes::StringReader in(body);
  core::Queue<Event> q(1024);
  EXPECT_TRUE(parseSSE(core::Context::Background(), in, q));
  // The loop below receives without a context, so the close is its only way to end once the queue
  // is empty.
  q.Close();
  std::vector<Event> events;
  while (auto e = q.Receive()) events.push_back(*e);
  return AsJSON(events);
}

// Writes body as a chunked event stream, at most piece bytes per chunk.
void ServeStream(httplib::Response& res, std::string body, size_t piece = SIZE_MAX) {
  // The server calls the provider again and again, with offset counting the body bytes already
  // written. With piece 7 and a body of 10 bytes it writes 7 at offset 0, 3 at offset 7, and
  // finishes at offset 10. The default piece sends the whole body in one write.
  res.set_chunked_content_provider("text/event-stream",
                                   [body = std::move(body), piece](size_t offset, httplib::DataSink& sink) {
                                     if (offset >= body.size()) {
                                       sink.done();
                                       return true;
                                     }
                                     return sink.write(body.data() + offset, std::min(piece, body.size() - offset));
                                   });
}

// Several handlers decode the model name and choose or label their answer by it, so the argument
// is also how a test tells the server what to do. Stream is left unset because the client turns it
// on.
MessagesRequest SimpleRequest(std::string model = "m") {
  MessagesRequest r;
  r.Model = std::move(model);
  r.MaxTokens = 16;
  r.Messages = std::vector<Message>{
      Message{"user", std::vector<std::optional<ContentObject>>{ContentObject{{"type", "text"}, {"text", "hi"}}}}};
  return r;
}

using support::ClosedPort;

// A copy of what a handler was given, since the server's request object does not outlast the
// handler. Equal remotePort values show that requests came over the same connection.
struct Seen {
  std::string method, target, version, body;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  int remotePort = -1;
};

// Holds the server, the client for it and the record of requests. A test calls Serve first,
// because that starts the server and makes client_; server options such as the logger or the write
// timeout are set before it.
class StreamMessagesTest : public ::testing::Test {
 protected:
  // Runs even after a fatal assertion. The stop cannot be left to the destructors: members die in
  // reverse order, so mu_ and seen_ would be gone while server threads could still record into
  // them. A test may have stopped the server already, so stopping twice must work.
  void TearDown() override { StopServing(); }

  // Releases waiting handlers and stops the server, whose threads are then
  // done with anything a test lent them.
  void StopServing() {
    // Comes before the stop, because a handler still waiting on release_ would keep its server
    // thread from finishing.
    release_.Set();
    client_.reset();  // closes its idle connections, so the server stops at once
    server_.Stop();
  }

  // Serves handler on the messages path, recording every request, and makes
  // the client for the server's URL.
  void Serve(httplib::Server::Handler handler) {
    // The request is recorded before the handler runs, so once a client has seen an answer its
    // request is already in seen_. The handler is captured by copy because it is used long after
    // Serve has returned.
    server_.Raw().Post("/v1/messages", [this, handler](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.method, req.target, req.version, req.body, {}, req.remote_port};
      for (const auto& [k, v] : req.headers) s.headers.emplace_back(k, v);
      {
        // Held only for the append. A handler may block until teardown, and Requests must not have
        // to wait for it.
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(s));
      }
      handler(req, res);
    });
    server_.Start();
    client_ = New(server_.URL(), kKey);
  }

  // Returns a copy, which the test can examine without the lock while server threads go on
  // recording.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  support::TLSServer server_;
  std::shared_ptr<Client> client_;
  core::Event release_;  // lets handlers that wait for the test finish

 private:
  std::mutex mu_;  // guards seen_
  std::vector<Seen> seen_;
};

// Letters that do not follow a hyphen are lowered too, so "x-API-key" becomes "X-Api-Key". In
// "9x-1y" the first character of each part is a digit, which has no upper case, and the x and y
// after it stay as they are.
TEST(CanonicalHeaderKey, UpperCasesTheFirstLetterAndEachAfterAHyphen) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"AUTHORIZATION", "Authorization"}, {"x-API-key", "X-Api-Key"},
      {"user-agent", "User-Agent"},     {"a--b-", "A--B-"},                {"9x-1y", "9x-1y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;

  // Setting a name again, in whatever case, replaces the value and keeps the first position. The
  // client depends on this when extra headers are set after the fixed ones and must win.
  HTTPRequest r;
  r.SetHeader("accept", "a");
  r.SetHeader("x-one", "1");
  r.SetHeader("ACCEPT", "b");
  EXPECT_EQ(r.Headers, (std::vector<std::pair<std::string, std::string>>{{"Accept", "b"}, {"X-One", "1"}}));
}

TEST_F(StreamMessagesTest, SendsTheRequestLineHeadersAndBodyExactly) {
  Serve([](const httplib::Request&, httplib::Response& res) { ServeStream(res, Data(R"({"type":"message_stop"})")); });
  struct Case {
    const char* name;
    std::function<void(Client&)> configure;
    std::function<void(MessagesRequest&)> fill;
    std::map<std::string, std::string> want;  // besides Host, Content-Length, Accept-Encoding
  };
  const Case cases[] = {
      {"fixed headers", [](Client&) {}, [](MessagesRequest&) {},
       {{"Accept", "text/event-stream"},
        {"Anthropic-Version", "2023-06-01"},
        {"Authorization", std::string("Bearer ") + kKey},
        {"Content-Type", "application/json"}}},
      {"user agent, and extra headers that win over fixed ones",
       [](Client& c) {
         c.UserAgent = "orvane-test/1";
         // The map treats names of different case as different keys. They meet the fixed headers
         // only in SetHeader, so the odd spellings here check that replacement ignores case.
         c.ExtraHeaders = {{"authorization", "Token t-1"}, {"x-request-source", "test"}, {"ACCEPT", "*/*"}};
       },
       [](MessagesRequest&) {},
       {{"Accept", "*/*"},
        {"Anthropic-Version", "2023-06-01"},
        {"Authorization", "Token t-1"},
        {"Content-Type", "application/json"},
        {"User-Agent", "orvane-test/1"},
        {"X-Request-Source", "test"}}},
      {"a body over 1 MiB goes at once, without Expect", [](Client&) {},
       [](MessagesRequest& r) { r.System = json::Value(std::string(1536 * 1024, 'x')); },
       {{"Accept", "text/event-stream"},
        {"Anthropic-Version", "2023-06-01"},
        {"Authorization", std::string("Bearer ") + kKey},
        {"Content-Type", "application/json"}}},
  };
  // The server's record grows across the cases, so this is the number of requests expected so far
  // and the newest is the last one.
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Trailing slashes on the base URL must not double the path's.
    client_ = New(server_.URL() + "//", kKey);
    c.configure(*client_);
    MessagesRequest req = SimpleRequest();
    c.fill(req);
    auto q = client_->StreamMessages(core::Context::Background(), req);
    ASSERT_THAT(q, IsOk());
    Drained d = Drain(**q);
    ASSERT_TRUE(d.closed);
    EXPECT_EQ(Types(d.events), std::vector<std::string>{"message_stop"});

    auto seen = Requests();
    ASSERT_EQ(seen.size(), ++n);
    const Seen& s = seen.back();
    EXPECT_EQ(s.method + " " + s.target + " " + s.version, "POST /v1/messages HTTP/1.1");
    // StreamMessages takes the request by value, so req still has streaming off. The expected body
    // comes from a copy with the flag set the way the client sets it.
    MessagesRequest sent = req;
    sent.Stream = true;
    EXPECT_EQ(s.body, *json::Marshal(sent));
    // The comparison above would follow a change in the marshaller unnoticed, so the smallest
    // request is also checked against literal text. The content object's keys come out sorted,
    // "text" before "type", although they were given the other way round.
    if (n == 1) {
      EXPECT_EQ(s.body, R"({"model":"m","messages":[{"role":"user","content":[{"text":"hi","type":"text"}]}],)"
                        R"("max_tokens":16,"stream":true})");
    }
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : s.headers) {
      // The server keeps repeated headers as separate entries, and emplace refuses the second, so
      // a header that was added and not replaced shows up here.
      EXPECT_TRUE(got.emplace(k, v).second) << "header sent twice: " << k;
    }
    EXPECT_EQ(got["Host"], "127.0.0.1:" + std::to_string(server_.Port()));
    EXPECT_EQ(got["Content-Length"], std::to_string(s.body.size()));
    EXPECT_NE(got["Accept-Encoding"].find("gzip"), std::string::npos) << got["Accept-Encoding"];
    // These three were checked above because their values depend on the port, the body or the
    // libcurl build. Removing them leaves a map that can be compared whole.
    got.erase("Host");
    got.erase("Content-Length");
    got.erase("Accept-Encoding");
    for (const char* own : {"LOCAL_ADDR", "LOCAL_PORT", "REMOTE_ADDR", "REMOTE_PORT"}) got.erase(own);  // the server's
    // An exact comparison also fails on a header nobody asked for, such as the Expect that libcurl
    // adds by itself to large posts.
    EXPECT_EQ(got, c.want);
  }
}

// Any status from 200 to 299 opens a stream, even one without a body: 204 gives a queue that
// closes with no events and no error. Other statuses fail the call, with the body's text after the
// status; for 503 the body is empty and the message ends after the colon.
TEST_F(StreamMessagesTest, TheStatusDecidesBetweenQueueAndError) {
  const std::string errorBody =
      R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: must be positive"}})";
  // Server threads get copies: nothing orders their reads before this
  // test's end as far as the race detector can see.
  Serve([errorBody](const httplib::Request& req, httplib::Response& res) {
    MessagesRequest r;
    ASSERT_TRUE(json::Unmarshal(req.body, r));
    if (r.Model == "ok") ServeStream(res, kEvents);
    if (r.Model == "no content") res.status = 204;
    if (r.Model == "bad request") {
      res.status = 400;
      res.set_content(errorBody, "application/json");
    }
    if (r.Model == "unavailable") res.status = 503;
  });
  struct Case {
    const char* model;
    std::string wantError;  // empty: a queue
    size_t wantEvents;
  };
  const Case cases[] = {
      {"ok", "", 6},
      {"no content", "", 0},
      {"bad request", "anthropic: " + server_.URL() + " -> 400: " + errorBody, 0},
      {"unavailable", "anthropic: " + server_.URL() + " -> 503: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    auto q = client_->StreamMessages(core::Context::Background(), SimpleRequest(c.model));
    if (!c.wantError.empty()) {
      EXPECT_THAT(q, FailsWith(c.wantError));
      continue;
    }
    ASSERT_THAT(q, IsOk());
    Drained d = Drain(**q);
    EXPECT_TRUE(d.closed);
    EXPECT_EQ(d.events.size(), c.wantEvents);
  }
}

// Comparing with the in-memory parse shows that the parser received the decompressed bytes. The
// last check is needed as well, since an uncompressed answer would pass the comparison and prove
// nothing.
TEST_F(StreamMessagesTest, DecodesACompressedBody) {
  // Shared with the server's threads, which may outlive this test's body.
  auto encoding = std::make_shared<std::string>();
  server_.Raw().set_logger([encoding](const httplib::Request&, const httplib::Response& res) {
    *encoding = res.get_header_value("Content-Encoding");
  });
  // The server compresses text/plain for a client that accepts it (and never
  // text/event-stream); the content type is not examined.
  Serve([](const httplib::Request&, httplib::Response& res) { res.set_content(kEvents, "text/plain"); });
  auto q = client_->StreamMessages(core::Context::Background(), SimpleRequest());
  ASSERT_THAT(q, IsOk());
  Drained d = Drain(**q);
  ASSERT_TRUE(d.closed);
  EXPECT_EQ(AsJSON(d.events), ParsedInMemory(kEvents));
  StopServing();  // the server logs a response after sending it
  EXPECT_FALSE(encoding->empty()) << "the server sent the body uncompressed";
}

// With one byte per chunk, prefixes, JSON tokens and the blank lines between events are all split,
// so the result must not depend on where the chunks fall. The piece size is atomic because the
// test changes it while server threads exist.
TEST_F(StreamMessagesTest, BodiesWrittenInPiecesGiveTheSameEvents) {
  auto piece = std::make_shared<std::atomic<size_t>>(1);
  Serve([piece](const httplib::Request&, httplib::Response& res) { ServeStream(res, kEvents, piece->load()); });
  const std::vector<std::string> want = ParsedInMemory(kEvents);
  // Guards the reference itself: if the in-memory parse gave nothing, an empty stream would match
  // it.
  ASSERT_EQ(want.size(), 6u);
  for (size_t p : {size_t{1}, size_t{2}, size_t{7}, size_t{100}, SIZE_MAX}) {
    SCOPED_TRACE(p);
    *piece = p;
    auto q = client_->StreamMessages(core::Context::Background(), SimpleRequest());
    ASSERT_THAT(q, IsOk());
    Drained d = Drain(**q);
    ASSERT_TRUE(d.closed);
    EXPECT_EQ(AsJSON(d.events), want);
  }
}

// The server sends two whole events and the start of a third, then drops the connection without
// ending the chunked body. The whole events must be delivered, the fragment must not become an
// event, and the failure comes as one final error event because the call has already returned its
// queue.
TEST_F(StreamMessagesTest, AStreamCutShortEndsWithOneStreamError) {
  Serve([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) return false;  // drops the connection mid-body
      std::string part = Data(R"({"type":"ping"})") + Data(R"({"type":"ping"})") + "data: {\"type\":";
      return sink.write(part.data(), part.size());
    });
  });
  auto q = client_->StreamMessages(core::Context::Background(), SimpleRequest());
  ASSERT_THAT(q, IsOk());
  Drained d = Drain(**q);
  ASSERT_TRUE(d.closed);
  ASSERT_EQ(Types(d.events), (std::vector<std::string>{"ping", "ping", "error"}));
  const Event& last = d.events.back();
  ASSERT_TRUE(last.Error);
  EXPECT_EQ(last.Error->Type, "stream_error");
  EXPECT_TRUE(last.Error->Message.starts_with("sse scan: ")) << last.Error->Message;
  // The expected event is built by position, so this line depends on the order of Event's members;
  // all but the type and the error are left at their defaults.
  EXPECT_EQ(*json::Marshal(last), *json::Marshal(Event{"error", {}, 0, {}, {}, {}, last.Error}))
      << "an error event carries nothing else";
}

// The limit covers the whole exchange and not just the wait for headers. Here it runs out after
// the stream has opened, so it is reported inside the queue and the call itself succeeds.
TEST_F(StreamMessagesTest, TheOverallLimitCutsAStalledStream) {
  Serve([this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [this](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        std::string first = Data(R"({"type":"ping"})");
        return sink.write(first.data(), first.size());
      }
      release_.Wait();
      return false;
    });
  });
  // Set after Serve, which makes the client, and before its first stream, since a client is only
  // read once streams use it.
  client_->HTTP->Timeout = 500ms;
  auto q = client_->StreamMessages(core::Context::Background(), SimpleRequest());
  ASSERT_THAT(q, IsOk());
  Drained d = Drain(**q);
  ASSERT_TRUE(d.closed);
  ASSERT_EQ(Types(d.events), (std::vector<std::string>{"ping", "error"}));
  ASSERT_TRUE(d.events[1].Error);
  EXPECT_EQ(d.events[1].Error->Type, "stream_error");
  const std::string& msg = d.events[1].Error->Message;
  EXPECT_TRUE(msg.starts_with("sse scan: ")) << msg;
  EXPECT_NE(msg.find("timed out"), std::string::npos) << msg;
}

// No headers come until teardown, so the call can return promptly only through the cancellation.
// With no queue yet to carry an error event, the failure is the call's own result.
TEST_F(StreamMessagesTest, CancellingBeforeTheHeadersFailsTheCall) {
  core::Event arrived;
  Serve([&](const httplib::Request&, httplib::Response& res) {
    arrived.Set();
    release_.Wait();
    res.status = 500;
  });
  auto ctx = core::Context::WithCancel(core::Context::Background());
  // The call blocks this thread until the headers arrive, so another thread has to cancel. It
  // waits for the handler first, which makes sure the request was already with the server.
  std::thread canceller([&] {
    arrived.Wait();
    ctx.Cancel();
  });
  auto start = Clock::now();
  auto q = client_->StreamMessages(ctx, SimpleRequest());
  auto took = Clock::now() - start;
  canceller.join();
  EXPECT_THAT(q, FailsWith(core::Kind::Canceled,
                           "anthropic: post \"" + server_.URL() + "/v1/messages\": context canceled"));
  EXPECT_LT(took, kPrompt);
}

TEST_F(StreamMessagesTest, CancellingWhileTheServerIsSilentClosesTheQueue) {
  Serve([this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [this](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        std::string first = Data(R"({"type":"ping"})");
        return sink.write(first.data(), first.size());
      }
      release_.Wait();
      return false;
    });
  });
  auto ctx = core::Context::WithCancel(core::Context::Background());
  auto q = client_->StreamMessages(ctx, SimpleRequest());
  ASSERT_THAT(q, IsOk());
  // Taking the ping shows that the stream is open and leaves the queue empty, so the drain below
  // should find the error event alone.
  ASSERT_EQ((*q)->Receive()->Type, "ping");
  // The reader is now waiting for bytes that do not come.
  auto start = Clock::now();
  ctx.Cancel();
  Drained d = Drain(**q);
  EXPECT_LT(Clock::now() - start, kPrompt);
  ASSERT_TRUE(d.closed);
  ASSERT_EQ(Types(d.events), std::vector<std::string>{"error"});
  EXPECT_EQ(d.events[0].Error->Type, "stream_error");
  EXPECT_EQ(d.events[0].Error->Message, "sse scan: context canceled");
}

// The reader is stopped here by the queue and not by the network, so the cancellation has to wake
// it from its wait for room.
TEST_F(StreamMessagesTest, CancellingWhileTheReaderWaitsOnAFullQueueClosesIt) {
  std::string body;
  for (int i = 0; i < 100; ++i) body += Data(R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}");
  Serve([body](const httplib::Request&, httplib::Response& res) { ServeStream(res, body); });
  auto ctx = core::Context::WithCancel(core::Context::Background());
  auto q = client_->StreamMessages(ctx, SimpleRequest());
  ASSERT_THAT(q, IsOk());
  ASSERT_TRUE(WaitUntil([&] { return (*q)->Room() == 0; }));
  auto start = Clock::now();
  ctx.Cancel();
  // The close must be seen before anything is drained. Receiving earlier would make room, and the
  // reader could then deliver its error event or more of the body.
  ASSERT_TRUE(WaitUntil([&] { return (*q)->Closed(); }));
  EXPECT_LT(Clock::now() - start, kPrompt);
  Drained d = Drain(**q);
  // The error event found the queue full and was dropped.
  ASSERT_EQ(d.events.size(), kEventQueueCapacity);
  // The indexes must run from 0 to 31: the events queued before the cancellation survive it, in
  // order.
  for (size_t i = 0; i < d.events.size(); ++i) EXPECT_EQ(d.events[i].Index, static_cast<int64_t>(i));
}

// Checks that a full queue holds back the server and not just the reader. Each event is a little
// over 16 KiB, so the 32 that the queue takes come to about 512 KiB of the 64 MiB on offer.
TEST_F(StreamMessagesTest, AReceiverThatTakesNothingStopsTheTransfer) {
  constexpr size_t kOffered = 64 * 1024 * 1024;
  // Shared with the server's threads, which may outlive this test's body.
  struct Offer {
    std::string event = Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                             std::string(16 * 1024, 'x') + "\"}}");
    std::mutex mu;  // guards written
    std::condition_variable progress;
    size_t written = 0;
  };
  auto state = std::make_shared<Offer>();
  server_.Raw().set_write_timeout(60);  // the server must wait for the client, not give up
  Serve([state](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [state](size_t offset, httplib::DataSink& sink) {
      if (offset >= kOffered) {
        sink.done();
        return true;
      }
      // This write blocks once the socket buffers are full, which is the state the test waits for.
      // The lock is taken only afterwards, so the test can read written in the meantime.
      if (!sink.write(state->event.data(), state->event.size())) return false;
      std::lock_guard lock(state->mu);
      state->written = offset + state->event.size();
      state->progress.notify_all();
      return true;
    });
  });
  // The peak is kept outside the client, so what earlier tests buffered has to be cleared first.
  ResetPeakBufferedBody();
  auto ctx = core::Context::WithCancel(core::Context::Background());
  auto q = client_->StreamMessages(ctx, SimpleRequest());
  ASSERT_THAT(q, IsOk());
  ASSERT_TRUE(WaitUntil([&] { return (*q)->Room() == 0; }));
  // Wait until the server has been held up for a while: with a client that
  // kept reading, it would get through all it offers in the meantime.
  {
    std::unique_lock lock(state->mu);
    auto deadline = Clock::now() + kGiveUp;
    for (;;) {
      size_t before = state->written;
      // Each round waits up to two seconds for the count to move. Progress starts another round
      // with the new count; two seconds without any ends the loop, and the deadline bounds the
      // whole wait.
      if (!state->progress.wait_for(lock, 2s, [&] { return state->written != before; })) break;
      ASSERT_LT(Clock::now(), deadline) << "the server never stopped";
    }
    EXPECT_LT(state->written, kOffered);
  }
  EXPECT_GT(PeakBufferedBody(), 0u);
  // Data arrives in blocks of at most CURL_MAX_WRITE_SIZE, so the buffer may pass its limit by one
  // such block before the transfer pauses.
  EXPECT_LE(PeakBufferedBody(), kMaxBufferedBody + CURL_MAX_WRITE_SIZE);
  ctx.Cancel();
  ASSERT_TRUE(WaitUntil([&] { return (*q)->Closed(); }));
  EXPECT_EQ(Drain(**q).events.size(), kEventQueueCapacity);
}

TEST_F(StreamMessagesTest, APausedTransferResumesWhereItStopped) {
  // Each event is numbered, so a byte lost or repeated at a pause shows; the
  // body (19 MB) is more than the loopback socket's buffers hold, so the
  // server is held up until the client reads again.
  constexpr int kCount = 80000;
  std::string body = Data(R"({"type":"message_start","message":{"id":"m"}})");
  for (int i = 0; i < kCount; ++i) {
    body += Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                 std::to_string(i) + std::string(200, '.') + "\"}}");
  }
  body += Data(R"({"type":"message_stop"})");
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  Serve([body, sent](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [body, sent](size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      // Small writes keep the count of sent bytes close to what the connection has accepted, so
      // the loop below can tell when the server stops.
      size_t n = std::min<size_t>(1000, body.size() - offset);
      if (!sink.write(body.data() + offset, n)) return false;
      *sent = offset + n;
      return true;
    });
  });
  auto q = client_->StreamMessages(core::Context::Background(), SimpleRequest());
  ASSERT_THAT(q, IsOk());
  // Paused: the queue is full and the server is held up short of the end.
  ASSERT_TRUE(WaitUntil([&] { return (*q)->Room() == 0; }));
  size_t before = 0;
  // Samples the count every 300 ms until two samples agree. The check after the loop then makes
  // sure that the server stopped because it was held up and not because it had finished.
  do {
    before = sent->load();
    std::this_thread::sleep_for(300ms);
  } while (sent->load() != before);
  EXPECT_LT(before, body.size());

  Drained d = Drain(**q);
  ASSERT_TRUE(d.closed);
  ASSERT_EQ(d.events.size(), size_t{kCount} + 2);
  for (int i = 0; i < kCount; ++i) {
    // The message_start event is at index 0, so delta i is at i + 1: the event for i = 12 is
    // events[13], with "12" and 200 dots. A fatal assertion stops at the first difference, where a
    // plain one could report thousands.
    ASSERT_EQ(d.events[i + 1].Delta->Text, std::to_string(i) + std::string(200, '.')) << "event " << i;
  }
  EXPECT_EQ(d.events.back().Type, "message_stop");
}

TEST_F(StreamMessagesTest, TurnsOnOneLoopGoOnWhileOneIsStalled) {
  // Far more than a turn's queue, its paused transfer and the socket buffers
  // hold: the stalled turn cannot finish unread.
  constexpr int kDeltas = 40000;
  constexpr int kTurns = 6;
  std::string body = Data(R"({"type":"message_start","message":{"id":"m"}})");
  for (int i = 0; i < kDeltas; ++i) {
    body += Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                 std::string(200, 'x') + "\"}}");
  }
  body += Data(R"({"type":"message_stop"})");
  server_.Raw().set_write_timeout(60);  // the server must wait for the client, not give up
  Serve([body](const httplib::Request&, httplib::Response& res) { ServeStream(res, body, 4096); });
  // One loop drives one multi handle, whose connections and TLS sessions all
  // its turns share; a paused transfer must hold up no other.
  core::Loop& loop = *core::Runtime::Get().At(0);
  // Naming the loop puts all the turns on the same one, which StreamMessages does not promise. A
  // fatal assertion cannot be used in a lambda that returns a value, so a failed open comes back
  // as null for the caller to check.
  auto open = [&] {
    auto q = core::BlockOn(loop, client_->StreamMessagesAsync(core::Context::Background(), SimpleRequest()));
    EXPECT_THAT(q, IsOk());
    return q ? *q : nullptr;
  };
  core::QueuePtr<Event> stalled = open();
  ASSERT_NE(stalled, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return stalled->Room() == 0; }));

  std::vector<core::QueuePtr<Event>> others;
  // The count starts at 1 because the stalled turn is the first of the six. The other five are all
  // opened before one is drained, so they too wait on full queues while their neighbours are read.
  for (int i = 1; i < kTurns; ++i) others.push_back(open());
  for (auto& q : others) {
    ASSERT_NE(q, nullptr);
    Drained d = Drain(*q);
    ASSERT_TRUE(d.closed);
    EXPECT_EQ(d.events.size(), size_t{kDeltas} + 2);
  }
  // The stalled turn is still held, and goes on from where it stopped.
  EXPECT_EQ(stalled->Room(), 0u);
  EXPECT_FALSE(stalled->Closed());
  Drained d = Drain(*stalled);
  ASSERT_TRUE(d.closed);
  EXPECT_EQ(d.events.size(), size_t{kDeltas} + 2);
}

// Each stream is drained to its close before the next starts. The reader closes the body before
// the queue, so by then the connection has been given back and the next exchange can take it.
TEST_F(StreamMessagesTest, SequentialStreamsReuseOneConnection) {
  Serve([](const httplib::Request&, httplib::Response& res) { ServeStream(res, kEvents); });
  for (int i = 0; i < 3; ++i) {
    auto q = client_->StreamMessages(core::Context::Background(), SimpleRequest());
    ASSERT_THAT(q, IsOk());
    ASSERT_TRUE(Drain(**q).closed);
  }
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].remotePort, seen[0].remotePort);
  EXPECT_EQ(seen[2].remotePort, seen[0].remotePort);
}

TEST_F(StreamMessagesTest, ConcurrentStreamsShareOneClient) {
  Serve([](const httplib::Request& req, httplib::Response& res) {
    MessagesRequest r;
    ASSERT_TRUE(json::Unmarshal(req.body, r));
    std::string body;
    // The request's model name goes into each delta and the index counts up, so an event delivered
    // to the wrong stream or out of order would show.
    for (int i = 0; i < 40; ++i) {
      body += Data(R"({"type":"content_block_delta","index":)" + std::to_string(i) +
                   R"(,"delta":{"type":"text_delta","text":")" + r.Model + "\"}}");
    }
    ServeStream(res, body, 50);
  });
  constexpr int kStreams = 6;
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed. The results are read after the joins.
  std::vector<Drained> results(kStreams);
  std::vector<std::string> failures(kStreams);
  std::vector<std::thread> threads;
  for (int t = 0; t < kStreams; ++t) {
    // The index is captured by value, because the loop changes its own copy while the threads run.
    threads.emplace_back([&, t] {
      auto q = client_->StreamMessages(core::Context::Background(), SimpleRequest("model-" + std::to_string(t)));
      if (!q) {
        failures[t] = q.error().Message();
        return;
      }
      results[t] = Drain(**q);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kStreams; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(failures[t], "");
    ASSERT_TRUE(results[t].closed);
    ASSERT_EQ(results[t].events.size(), 40u);
    for (size_t i = 0; i < 40; ++i) {
      EXPECT_EQ(results[t].events[i].Index, static_cast<int64_t>(i));
      EXPECT_EQ(results[t].events[i].Delta->Text, "model-" + std::to_string(t));
    }
  }
}

TEST_F(StreamMessagesTest, FailuresBeforeTheStreamOpens) {
  Serve([](const httplib::Request&, httplib::Response& res) { ServeStream(res, kEvents); });
  std::atomic<bool> reached{false};  // outlives the servers below
  support::TLSServer selfSigned(support::TestCerts().SelfSignedCert, support::TestCerts().SelfSignedKey);
  support::TLSServer wrongName(support::TestCerts().WrongNameCert, support::TestCerts().WrongNameKey);
  for (auto* s : {&selfSigned, &wrongName}) {
    s->Raw().Post("/v1/messages", [&](const httplib::Request&, httplib::Response&) { reached = true; });
    s->Start();
  }
  const std::string closed = "https://127.0.0.1:" + std::to_string(ClosedPort());
  // The prefix shows where a case fails. The first two fail while the request is built, and that
  // error is passed on as it is; the others fail in the exchange and get "anthropic: " in front.
  struct Case {
    const char* name;
    std::string baseURL;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"a base URL that does not parse", "not a url", "parse \"not a url/v1/messages\": "},
      {"a scheme other than http and https", "ftp://127.0.0.1", "unsupported protocol scheme \"ftp\""},
      {"nothing listening", closed, "anthropic: post \"" + closed + "/v1/messages\": "},
      {"a certificate nobody vouches for", selfSigned.URL(), "anthropic: post \"" + selfSigned.URL()},
      {"a certificate for another name", wrongName.URL(), "anthropic: post \"" + wrongName.URL()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = New(c.baseURL, kKey);
    auto q = cl->StreamMessages(core::Context::Background(), SimpleRequest());
    EXPECT_THAT(q, FailsWith(AllOf(StartsWith(c.wantPrefix), Not(HasSubstr(kKey)))));
  }
  EXPECT_FALSE(reached.load()) << "a request went to a server whose certificate does not check out";

  // JSON has no form for NaN, so marshalling fails before a request is built or a connection is
  // opened.
  MessagesRequest nan = SimpleRequest();
  nan.Temperature = std::nan("");
  auto q = client_->StreamMessages(core::Context::Background(), nan);
  ASSERT_THAT(q, FailsWith(StartsWith("anthropic: marshal: ")));

  // A value that would smuggle a header in is refused, and not shown.
  client_->ExtraHeaders = {{"x-note", std::string("a\r\nX-Evil: ") + kKey}};
  q = client_->StreamMessages(core::Context::Background(), SimpleRequest());
  EXPECT_THAT(q, FailsWith("anthropic: post \"" + server_.URL() +
                           "/v1/messages\": invalid header field value for \"X-Note\""));
  // Neither the NaN request nor the refused header may have reached the fixture's server, which
  // would otherwise have recorded it.
  EXPECT_TRUE(Requests().empty());
}

TEST_F(StreamMessagesTest, LoopbackNeverGoesThroughAProxy) {
  httplib::Server proxy;
  std::mutex mu;
  std::vector<std::string> tunnels;
  // Records each request before routing and refuses it with 403, so the outside exchange ends at
  // this proxy and needs no name lookup or network.
  proxy.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    tunnels.push_back(req.method + " " + req.target);
    res.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  });
  // Binding is separate from listening so that the port is known before the proxy's address goes
  // into the environment.
  int proxyPort = proxy.bind_to_any_port("127.0.0.1");
  ASSERT_GT(proxyPort, 0);
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxyPort);
  // Read by each exchange as it starts; set while no other thread runs.
  setenv("https_proxy", proxyURL.c_str(), 1);
  setenv("no_proxy", "example.org", 1);  // an unrelated exemption keeps ours
  std::thread proxyThread([&] { proxy.listen_after_bind(); });
  // Runs on a failed assertion too: the variables must not leak into later tests, and destroying a
  // thread that was not joined would end the process. The proxy has to stop before the join,
  // because its listen call returns only then.
  struct Cleanup {
    httplib::Server& proxy;
    std::thread& thread;
    ~Cleanup() {
      unsetenv("https_proxy");
      unsetenv("no_proxy");
      proxy.stop();
      thread.join();
    }
  };
  {
    Cleanup guard{proxy, proxyThread};
    Serve([](const httplib::Request&, httplib::Response& res) { ServeStream(res, kEvents); });
    // Loopback is tried both as an address and as a host name, since the exemption has to
    // recognise either form.
    for (const std::string& base : {server_.URL(), "https://localhost:" + std::to_string(server_.Port())}) {
      SCOPED_TRACE(base);
      auto cl = New(base, kKey);
      auto q = cl->StreamMessages(core::Context::Background(), SimpleRequest());
      ASSERT_THAT(q, IsOk());
      EXPECT_EQ(Drain(**q).events.size(), 6u);
    }
    // The counterpart that gives the test its meaning: it shows that the proxy setting is in
    // force. Without it, an empty list could just mean that the variables were ignored.
    auto outside =
        New("https://api.example.invalid", kKey)->StreamMessages(core::Context::Background(), SimpleRequest());
    EXPECT_FALSE(outside);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(tunnels, std::vector<std::string>{"CONNECT api.example.invalid:443"});
}

// A paused HTTP/2 stream stalls its whole connection in the system's libcurl,
// so the client asks for HTTP/1.1 even where the server offers HTTP/2.
TEST(StreamMessagesHTTP2, AServerThatOffersHTTP2IsSpokenToOverHTTP1) {
  std::string python = support::PythonWithH2();
  if (python.empty()) GTEST_SKIP() << "python3 with the h2 module (Debian python3-h2) is not installed";
  support::H2Server h2;
  std::string why;
  ASSERT_TRUE(h2.Start(python, why)) << why;
  auto cl = New(h2.URL(), kKey);
  auto q = cl->StreamMessages(core::Context::Background(), SimpleRequest());
  ASSERT_THAT(q, IsOk());
  Drained d = Drain(**q);
  ASSERT_TRUE(d.closed);
  ASSERT_EQ(Types(d.events), (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                                       "content_block_stop", "message_stop"}));
  EXPECT_EQ(d.events[2].Delta->Text, "over h2");
  // The server offers HTTP/2 in the TLS handshake and reports the protocol agreed there before it
  // reports the request, so the two lines must be read in this order.
  EXPECT_EQ(h2.NextLine(), "alpn http/1.1");
  EXPECT_EQ(h2.NextLine(), "request POST /v1/messages");
}

}  // namespace
}  // namespace anthropic
