// The built program as the host meets it: a child process speaking framed
// JSON-RPC on its standard streams, its API base URL pointed at a loopback
// HTTPS server that plays scripted event streams.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/json/fields.h"
#include "tests/e2e/api_server.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/host.h"
#include "tests/support/certs.h"
#include "tests/support/tls_server.h"

namespace e2e {
namespace {

// Drives the built plugin through its standard streams and compares the frames it writes with
// expected text, in many places byte for byte. A test first sets what api_ will play, then writes
// a profile whose configuration points at that server, starts the program and completes the
// handshake before it sends a turn. Until() hands back the frames read up to and including the
// awaited answer, so a test that checks their number also catches a stray or missing frame. Most
// tests end by closing standard input and checking the exit status, since that is how the program
// is told to finish.
class ProgramTest : public ::testing::Test {
 protected:
  // The default script plays one complete turn. A test that needs another calls SetScript again
  // before it sends its turn.
  void SetUp() override {
    api_.SetScript([](const std::string&) { return Script::Events(SSE(kWholeTurn)); });
  }

  // The JSON is joined from raw strings with no escaping, so neither the key nor the URL may hold
  // a quote or a backslash. It names no token limit and no models, which leaves those to the
  // program's defaults.
  std::string config() const {
    return R"({"api_key":")" + std::string(kAPIKey) + R"(","base_url":")" + api_.URL() + R"("})";
  }

  // Sends nothing, so a test can choose the very first bytes the program reads. SSL_CERT_FILE
  // names the test CA, which lets the program verify the loopback server's certificate.
  std::unique_ptr<Plugin> start(const Profile& profile) {
    Plugin::Options opts;
    opts.exe = PluginPath();
    opts.env["ORVANE_PROFILE_ROOT"] = profile.Root();
    opts.env["SSL_CERT_FILE"] = support::TestCerts().CAFile;
    return std::make_unique<Plugin>(opts);
  }

  // Starts the program and completes the handshake.
  std::unique_ptr<Plugin> startReady(const Profile& profile) {
    auto p = start(profile);
    p->Send(initializeRequest());
    auto frames = p->Until([](const std::string& f) { return isAnswer(f, 1); });
    EXPECT_FALSE(frames.empty());
    // EXPECT_FALSE records a failure but carries on, and back() on an empty vector is undefined,
    // hence the second check. An ASSERT would not compile here, because it returns void from a
    // function that returns a pointer.
    if (!frames.empty()) {
      EXPECT_EQ(frames.back(), kInitializeAnswer);
    }
    // A notification: it has no id, so there is no answer to wait for.
    p->Send(R"({"jsonrpc":"2.0","method":"initialized"})");
    return p;
  }

  // The key enters the program through the configuration, so a log line or error message that
  // quoted it would show up in one of these two outputs.
  static void expectNoSecret(Plugin& p, const std::vector<std::string>& frames) {
    for (const std::string& f : frames) EXPECT_EQ(f.find(kAPIKey), std::string::npos) << f;
    EXPECT_EQ(p.Stderr().find(kAPIKey), std::string::npos);
  }

  // googletest builds a new fixture for each test, so the script and the recorded requests start
  // afresh. Being a member, the server also outlives the Plugin a test body holds as a local.
  APIServer api_;
};

TEST_F(ProgramTest, InitializeLogsThenAnswers) {
  Profile profile(config());
  auto p = start(profile);
  p->Send(initializeRequest());
  auto frames = p->Until([](const std::string& f) { return isAnswer(f, 1); });
  ASSERT_EQ(frames.size(), 2u);
  // Only the base URL comes from the configuration; the 4096 and the two model names are what the
  // program reports when the file sets neither.
  EXPECT_EQ(frames[0], R"({"jsonrpc":"2.0","method":"orvane/host/log","params":{"attrs":{"base":")" + api_.URL() +
                           R"(","max_tokens_default":4096,"models":["MiniMax-M2.7","MiniMax-M2.7-highspeed"]},"level":"info","msg":"minimax provider initialized"}})");
  EXPECT_EQ(frames[1], kInitializeAnswer);

  // A second initialize gives the same answer without initialising again.
  p->Send(initializeRequest());
  auto again = p->Until([](const std::string& f) { return isAnswer(f, 1); });
  // One frame and not two: a second log line would arrive before the answer and be counted here.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], kInitializeAnswer);

  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stderr(), "");
  expectNoSecret(*p, frames);
}

TEST_F(ProgramTest, WholeTurnArrivesAsExactChunksThenNull) {
  Profile profile(config());
  auto p = startReady(profile);
  p->Send(streamRequest(2, "s1"));
  auto frames = p->Until([](const std::string& f) { return isAnswer(f, 2); });
  // The expected chunks and the closing null answer go into one list, so a single comparison
  // covers content, order and the absence of extra frames.
  std::vector<std::string> want = kWholeTurnChunks;
  want.push_back(nullAnswer(2));
  EXPECT_EQ(frames, want);

  auto requests = api_.Requests();
  // Exactly one request also shows that the handshake did not call the API and that the turn was
  // not sent twice.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            R"({"model":"MiniMax-M2.7","system":[{"text":"Be brief.","type":"text"}],"messages":[{"role":"user","content":[{"text":"What is the weather?","type":"text"}]}],"max_tokens":1024,"stream":true})");
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stderr(), "");
  expectNoSecret(*p, frames);
}

TEST_F(ProgramTest, ConcurrentTurnsKeepTheirOwnOrder) {
  constexpr int kTurns = 8;
  constexpr int kDeltas = 50;
  api_.SetScript([](const std::string& body) {
    // Each turn streams deltas that name its own prompt.
    size_t at = body.find("turn-");
    // Cuts the prompt out of the request body up to its closing quote. For the prompt "turn-3" the
    // tag is turn-3, and its delta 7 reads turn-3.7, so a delta delivered to the wrong stream is
    // recognisable.
    std::string tag = body.substr(at, body.find('"', at) - at);
    std::vector<std::string> events{R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})",
                                    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"};
    for (int i = 0; i < kDeltas; ++i) {
      events.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + tag +
                       "." + std::to_string(i) + R"("}})");
    }
    events.push_back(R"({"type":"content_block_stop","index":0})");
    events.push_back(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":50}})");
    events.push_back(R"({"type":"message_stop"})");
    return Script::Events(SSE(events));
  });
  Profile profile(config());
  auto p = startReady(profile);
  // Turn t uses request id 10 + t and stream "s" + t, so ids 10 to 17 belong to s0 to s7. All are
  // sent before any output is read, which lets the turns overlap.
  for (int t = 0; t < kTurns; ++t) {
    p->Send(streamRequest(10 + t, "s" + std::to_string(t), "turn-" + std::to_string(t)));
  }
  std::map<std::string, std::vector<std::string>> byStream;
  std::set<int> answered;
  while (answered.size() < kTurns) {
    auto f = p->Next();
    ASSERT_TRUE(f) << "output ended with " << answered.size() << " turns answered";
    json::Value v;
    ASSERT_TRUE(json::Unmarshal(*f, v)) << *f;
    const auto& o = *v.Get<json::Object>();
    // Answers carry an id and chunk notifications do not, which is how the two are told apart.
    if (auto id = o.find("id"); id != o.end()) {
      int n = std::stoi(id->second.Get<json::Value::Number>()->Literal);
      EXPECT_EQ(*f, nullAnswer(n));
      std::string stream = "s" + std::to_string(n - 10);
      // Every chunk of a turn comes before its answer.
      EXPECT_EQ(byStream[stream].size(), static_cast<size_t>(kDeltas + 2)) << stream;
      answered.insert(n);
      continue;
    }
    const std::string stream = StreamOf(*f);
    ASSERT_FALSE(stream.empty()) << *f;
    // Maps the stream back to its request id: "s3" gives 3 + 10 = 13. The set holds ids, not turn
    // numbers.
    ASSERT_FALSE(answered.count(std::stoi(stream.substr(1)) + 10)) << "chunk after the answer";
    byStream[stream].push_back(EventOf(*f));
  }
  for (int t = 0; t < kTurns; ++t) {
    const auto& events = byStream["s" + std::to_string(t)];
    ASSERT_EQ(events.size(), static_cast<size_t>(kDeltas + 2));
    EXPECT_EQ(events.front(), R"({"type":"message_start"})");
    for (int i = 0; i < kDeltas; ++i) {
      EXPECT_EQ(events[1 + i], R"({"type":"text_delta","text":"turn-)" + std::to_string(t) + "." + std::to_string(i) +
                                   R"("})");
    }
    // The expected usage is that of message_delta, which names no input_tokens and so gives 0; the
    // 1 in message_start is not carried over.
    EXPECT_EQ(events.back(),
              R"({"type":"message_end","stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":50}})");
  }
}

TEST_F(ProgramTest, FailedStatusIsAnErrorAnswerWithTheBody) {
  const std::string body = R"({"type":"error","error":{"type":"authentication_error","message":"invalid api key"}})";
  api_.SetScript([body](const std::string&) { return Script::Failed(401, body); });
  Profile profile(config());
  auto p = startReady(profile);
  p->Send(streamRequest(2, "s1"));
  auto frames = p->Until([](const std::string& f) { return isAnswer(f, 2); });
  ASSERT_EQ(frames.size(), 1u) << "no chunk before a failed status";
  // A failure before the stream begins becomes the error answer itself, with the status and the
  // API's body quoted whole.
  EXPECT_EQ(frames[0], errorAnswer(2, "provider.Stream: anthropic: " + api_.URL() + " -> 401: " + body));
  expectNoSecret(*p, frames);
}

TEST_F(ProgramTest, StreamCutInTheMiddleEndsWithOneStreamError) {
  api_.SetScript([](const std::string&) {
    // These three whole events yield two chunks. With the error chunk and the final answer that
    // makes the four frames counted below.
    std::string body = SSE({kWholeTurn[0], kWholeTurn[6], kWholeTurn[7]});
    body += "event: content_block_delta\ndata: {\"type\":\"content_blo";  // cut inside an event
    return Script::Cut(body);
  });
  Profile profile(config());
  auto p = startReady(profile);
  p->Send(streamRequest(2, "s1"));
  auto frames = p->Until([](const std::string& f) { return isAnswer(f, 2); });
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], chunk("s1", R"({"type":"message_start"})"));
  EXPECT_EQ(frames[1], chunk("s1", R"({"type":"text_delta","text":"Let me check \u003cParis\u003e \u0026 more."})"));
  const std::string errPrefix = chunk("s1", R"({"type":"error","error":{"code":"stream_error","message":"sse scan: )");
  // chunk() closes the frame after the event, but here the message is left open, so the last three
  // characters are dropped before comparing the start. The next check covers the end of the label
  // that this trims; the detail after it is not compared.
  EXPECT_EQ(frames[2].rfind(errPrefix.substr(0, errPrefix.size() - 3), 0), 0u) << frames[2];
  EXPECT_NE(frames[2].find(R"("message":"sse scan: )"), std::string::npos) << frames[2];
  // Once streaming has begun, a failure travels as an error chunk and the request still ends with
  // null, unlike a failed status.
  EXPECT_EQ(frames[3], nullAnswer(2));
}

TEST_F(ProgramTest, StreamEndingWithoutMessageStopIsReportedCut) {
  // The same events as in the cut stream, but the body ends normally between two events. Only the
  // absence of message_stop shows that the turn is incomplete.
  api_.SetScript([](const std::string&) { return Script::Events(SSE({kWholeTurn[0], kWholeTurn[6], kWholeTurn[7]})); });
  Profile profile(config());
  auto p = startReady(profile);
  p->Send(streamRequest(2, "s1"));
  auto frames = p->Until([](const std::string& f) { return isAnswer(f, 2); });
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2], chunk("s1", R"({"type":"error","error":{"code":"stream_error","message":"stream ended before message_stop"}})"));
  EXPECT_EQ(frames[3], nullAnswer(2));
}

TEST_F(ProgramTest, ShutdownWhileATurnStreams) {
  api_.SetScript([](const std::string&) {
    return Script::Held(SSE({kWholeTurn[0], kWholeTurn[6], kWholeTurn[7]}));
  });
  Profile profile(config());
  auto p = startReady(profile);
  p->Send(streamRequest(2, "s1"));
  // Waiting for text proves the turn is in progress before shutdown is sent; otherwise shutdown
  // could overtake it.
  auto first = p->Until([](const std::string& f) { return f.find("text_delta") != std::string::npos; });
  ASSERT_FALSE(first.empty());
  p->Send(R"({"jsonrpc":"2.0","id":3,"method":"shutdown"})");
  // The two answers may come in either order, so they are gathered by id, and other frames are
  // passed over.
  std::map<int, std::string> answers;
  while (answers.size() < 2) {
    auto f = p->Next();
    ASSERT_TRUE(f);
    for (int id : {2, 3}) {
      if (isAnswer(*f, id)) answers[id] = *f;
    }
  }
  EXPECT_EQ(answers[3], nullAnswer(3));
  EXPECT_EQ(answers[2], errorAnswer(2, "notify chunk: conn closed"));

  // The read loop goes on: later requests are still answered.
  p->Send(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
  auto later = p->Until([](const std::string& f) { return isAnswer(f, 4); });
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later.back(), R"({"jsonrpc":"2.0","id":4,"result":{"tools":null}})");
  p->Send(R"({"jsonrpc":"2.0","method":"exit"})");
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(ProgramTest, ClosingStdinWhileATurnStreamsExitsZeroAtOnce) {
  // Held keeps the response open after these events, so a program that waited for its turns to
  // finish would not exit promptly.
  api_.SetScript([](const std::string&) {
    return Script::Held(SSE({kWholeTurn[0], kWholeTurn[6], kWholeTurn[7]}));
  });
  Profile profile(config());
  auto p = startReady(profile);
  for (int t = 0; t < 4; ++t) p->Send(streamRequest(2 + t, "s" + std::to_string(t)));
  auto first = p->Until([](const std::string& f) { return f.find("text_delta") != std::string::npos; });
  ASSERT_FALSE(first.empty());
  const auto start = std::chrono::steady_clock::now();
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
  // Generous: the exit does not wait for turns, so it takes milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(ProgramTest, UnreadableFrameEndsWithOneLineAndStatusOne) {
  struct Case {
    const char* name;
    std::string bytes;
    // Compared as a prefix, which lets the "not json" case leave the parser's detail open.
    std::string wantLine;
  };
  const Case cases[] = {
      {"bad length", "Content-Length: x\r\n\r\n",
       "orvane-minimax-provider-plugin: read frame: bad Content-Length \"x\": invalid syntax\n"},
      {"no length", "X-Other: 1\r\n\r\n{}", "orvane-minimax-provider-plugin: read frame: missing Content-Length header\n"},
      {"not json", Frame("{nope"),
       "orvane-minimax-provider-plugin: read frame: parse json: "},
      {"cut body", "Content-Length: 10\r\n\r\n{\"a\"", "orvane-minimax-provider-plugin: read frame: read body (10 bytes): unexpected EOF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile(config());
    auto p = start(profile);
    p->SendRaw(c.bytes);
    // The "cut body" case depends on this: 4 of the 10 announced bytes were sent, and only the end
    // of input shows that the rest will not come.
    p->CloseStdin();
    EXPECT_EQ(p->Wait(), 1);
    const std::string err = p->Stderr();
    EXPECT_EQ(err.rfind(c.wantLine, 0), 0u) << err;
    // The prefix check alone would accept further lines after the first; counting newlines rules
    // them out.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(p->Next(std::chrono::milliseconds(0))) << "nothing on standard output";
  }
}

TEST_F(ProgramTest, ConfigurationErrorsAreInitializeAnswers) {
  struct Case {
    const char* name;
    // nullopt means that no file is written. That case, an empty object and a JSON null all end in
    // the same missing key message.
    std::optional<std::string> content;
    std::string want;  // %s stands for the configuration path
    bool prefixOnly = false;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "minimax: api_key missing in %s"},
      {"empty object", "{}", "minimax: api_key missing in %s"},
      {"null", "null", "minimax: api_key missing in %s"},
      {"white space", " \n", "parse %s: unexpected end of JSON input"},
      {"not json", "{\"api_key\":", "parse %s: ", true},
      {"wrong type", R"({"api_key":"k","max_tokens_default":"many"})", "parse %s: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile(c.content);
    std::string want = c.want;
    // Replaces the two characters of the placeholder, so each case's text must contain it: replace
    // throws when find returns npos.
    want.replace(want.find("%s"), 2, profile.ConfigPath());
    auto p = start(profile);
    for (int round = 0; round < 2; ++round) {  // the failure is stored and given again
      p->Send(initializeRequest());
      auto frames = p->Until([](const std::string& f) { return isAnswer(f, 1); });
      ASSERT_EQ(frames.size(), 1u) << "no log line when initialisation fails";
      std::string prefix = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":)";
      ASSERT_EQ(frames[0].rfind(prefix, 0), 0u) << frames[0];
      json::Value v;
      ASSERT_TRUE(json::Unmarshal(frames[0], v));
      // Taking the message from the parsed answer compares it unescaped, so quotes or other
      // escaped characters in it need no care here.
      const std::string message =
          *v.Get<json::Object>()->at("error").Get<json::Object>()->at("message").Get<std::string>();
      if (c.prefixOnly) {
        EXPECT_EQ(message.rfind("plugin init: " + want, 0), 0u) << message;
      } else {
        EXPECT_EQ(message, "plugin init: " + want);
      }
    }
    // The process goes on serving; a turn is refused plainly.
    p->Send(streamRequest(2, "s1"));
    auto frames = p->Until([](const std::string& f) { return isAnswer(f, 2); });
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], errorAnswer(2, "provider.Stream: minimax: not initialized"));
    // A bad configuration fails requests, not the process, so the exit status is 0, whereas an
    // unreadable frame gives 1.
    p->CloseStdin();
    EXPECT_EQ(p->Wait(), 0);
  }
}

// libcurl is loaded on first use, not when the program starts: without it
// the handshake is answered as ever, and a turn's error names what is
// missing. The dynamic loader finds the decoy library first and rejects it.
TEST_F(ProgramTest, WithoutLibcurlInitializeIsAnsweredAndTurnsSayWhy) {
  Profile profile(config());
  const std::string libDir = profile.Root() + "/lib";
  const std::string decoy = libDir + "/libcurl.so.4";
  std::filesystem::create_directories(libDir);
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete when dlopen reads it.
  std::ofstream(decoy) << "not a shared library\n";
  ASSERT_EQ(dlopen(decoy.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
  // Loading the same decoy here yields the loader's own wording for the expected error. It is
  // copied at once, because dlerror's buffer may be overwritten by a later call.
  const std::string why = dlerror();

  // Built by hand because start() has no way to set LD_LIBRARY_PATH. The CA file is left out, as
  // no connection is expected.
  Plugin::Options opts;
  opts.exe = PluginPath();
  opts.env["ORVANE_PROFILE_ROOT"] = profile.Root();
  opts.env["LD_LIBRARY_PATH"] = libDir;
  Plugin p(opts);
  p.Send(initializeRequest());
  auto frames = p.Until([](const std::string& f) { return isAnswer(f, 1); });
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), kInitializeAnswer);
  p.Send(R"({"jsonrpc":"2.0","method":"initialized"})");

  for (int id : {2, 3}) {  // the failed load is not retried, and not fatal
    SCOPED_TRACE(id);
    p.Send(streamRequest(id, "s" + std::to_string(id)));
    auto turn = p.Until([id](const std::string& f) { return isAnswer(f, id); });
    // A single frame means the turn failed before any chunk, and the second turn must give the
    // same text as the first.
    ASSERT_EQ(turn.size(), 1u);
    EXPECT_EQ(turn[0], errorAnswer(id, "provider.Stream: parse " + core::Quote(api_.URL() + "/v1/messages") +
                                           ": libcurl could not be loaded: " + why));
  }
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stderr(), "");
}

}  // namespace
}  // namespace e2e

// googletest takes ownership of the environment passed to it and deletes it, so the bare new needs
// no matching delete.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new support::NetworkEnvironment);
  return RUN_ALL_TESTS();
}
