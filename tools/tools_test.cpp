// The tools as a user runs them: orvane-turn starting the real plugin, which
// talks to the loopback mock of the Messages API.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/reader.h"

// POSIX leaves it to the program to declare this; spawn copies it to build the child's
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Bounds that only a broken build reaches: a healthy run takes milliseconds.
constexpr int kReadyTimeoutMs = 30'000;
// Seconds, held as text because it goes straight into the argument list of timeout.
constexpr const char* kRunTimeout = "60";

// A status of -1 means the program could not be started; exitCode gives 0 or more.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as empty text, so a missing log does not stop a test from
// printing its failure.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A final line feed adds no empty entry: "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Follows the shell's convention for signals: death by SIGINT, which is 2, gives 130, the same
// number as a plain exit with status 130.
int exitCode(int ws) { return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws); }

// Starts argv with the extra environment entries; stdout goes to outFd (or
// the pipe returned in pipeOut), stderr to errFd.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd, int errFd) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // Compares names up to the "=", so an inherited ORVANE_PROFILE_ROOT is dropped when env brings
    // its own. With both present, getenv could find the inherited one first.
    for (const std::string& x : env) replaced = replaced || entry.substr(0, entry.find('=')) == x.substr(0, x.find('='));
    if (!replaced) envStore.push_back(entry);
  }
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // The pointers are taken once envStore is complete, because a push_back could move the strings
  // and leave earlier pointers dangling. Both arrays must end in a null pointer.
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = argv;
  std::vector<char*> args;
  for (std::string& a : argStore) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With /dev/null as input a child sees end of file at once and cannot wait on the terminal. dup2
  // clears close-on-exec on the new descriptor, so stdout and stderr survive the exec while the
  // O_CLOEXEC originals close.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, errFd, STDERR_FILENO);
  pid_t pid = -1;
  // The p variant searches PATH, which the bare name "timeout" in run needs. It returns an error
  // number directly and does not use errno.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Reads fd up to and including the first line feed, or until the bound.
std::string readLine(int fd) {
  std::string line;
  while (line.empty() || line.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    // The bound applies to each wait for a byte, not to the whole line. On a timeout or end of
    // file the caller gets the part read so far.
    if (::poll(&p, 1, kReadyTimeoutMs) <= 0) break;
    char c;
    // One byte at a time, so nothing past the line feed is taken; InterruptShutsTheTurnDown reads
    // the remainder with readRest.
    if (::read(fd, &c, 1) != 1) break;
    line.push_back(c);
  }
  return line;
}

// Ends when each copy of the pipe's write end is closed, so the caller must close its own copy
// first or this blocks.
std::string readRest(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Gives each test its own directory, which holds the profile, the outputs and the mock's log, and
// owns at most one mock process at a time. Tests call startMock when they need one; TearDown stops
// whatever is still running before the directory goes.
class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
          ("orvane-tools-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a directory left by an earlier run is cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "profile/plugins/orvane-minimax-provider");
  }

  void TearDown() override {
    stopMock();
    fs::remove_all(dir_);
  }

  // Starts the mock and points the profile's configuration at it.
  void startMock(std::vector<std::string> args) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    int errFd = ::open((dir_ / "mock.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // These go before the caller's arguments, so a test can give --pace-ms again;
    // InterruptShutsTheTurnDown relies on the later value taking effect.
    args.insert(args.begin(), {ORVANE_MOCK_BIN, "--pace-ms", "0"});
    mockPid_ = spawn(args, {}, p[1], errFd);
    ::close(p[1]);
    ::close(errFd);
    ASSERT_GT(mockPid_, 0);
    mockOut_ = p[0];
    // The address is known only from this line, so reading it both finds the mock and waits until
    // it is ready.
    std::string ready = readLine(mockOut_);
    const std::string prefix = "listening on ";
    ASSERT_EQ(ready.rfind(prefix, 0), 0u) << ready << slurp(dir_ / "mock.log");
    // Drops the 13 characters of the prefix and the final line feed: "listening on U\n" has 15
    // characters, and 15 - 13 - 1 leaves the single U.
    baseURL_ = ready.substr(prefix.size(), ready.size() - prefix.size() - 1);
    writeConfig(R"({"api_key":"test-key","base_url":")" + baseURL_ + R"("})");
  }

  // May be called twice: both fields go back to -1, so the call in TearDown does nothing after a
  // test has stopped the mock itself. Waiting for the process also means its log is complete on
  // return.
  void stopMock() {
    // The guard matters, because kill with a pid of -1 signals every process the user may signal.
    if (mockPid_ > 0) {
      ::kill(mockPid_, SIGTERM);
      ::waitpid(mockPid_, nullptr, 0);
      mockPid_ = -1;
    }
    if (mockOut_ >= 0) ::close(mockOut_);
    mockOut_ = -1;
  }

  // Replaces the whole file. The stream does not create directories, so SetUp has to have made the
  // path.
  void writeConfig(const std::string& content) {
    std::ofstream(dir_ / "profile/plugins/orvane-minimax-provider/config.json") << content;
  }

  std::vector<std::string> env() const { return {"ORVANE_PROFILE_ROOT=" + (dir_ / "profile").string()}; }

  // Runs a program to its end; the timeout only fires when something hangs.
  Ran run(std::vector<std::string> argv) {
    // timeout sends SIGTERM after 60 seconds and SIGKILL 10 seconds later. It passes on the
    // program's own exit status, and reports 124 when the time ran out.
    argv.insert(argv.begin(), {"timeout", "-k", "10", kRunTimeout});
    // Files take any amount of output while the parent sits in waitpid; a full pipe that nobody
    // drains would block the child. A second run in the same test truncates both.
    int outFd = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int errFd = ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = spawn(argv, env(), outFd, errFd);
    ::close(outFd);
    ::close(errFd);
    Ran r;
    if (pid <= 0) return r;
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    r.status = exitCode(ws);
    r.out = slurp(dir_ / "out");
    r.err = slurp(dir_ / "err");
    return r;
  }

  Ran turn(std::vector<std::string> args) {
    args.insert(args.begin(), {ORVANE_TURN_BIN, "--plugin", pluginBin()});
    return run(args);
  }

  static std::string pluginBin() {
#ifdef ORVANE_PLUGIN_BIN
    return ORVANE_PLUGIN_BIN;
#else
    return "";
#endif
  }

  fs::path dir_;
  pid_t mockPid_ = -1;
  int mockOut_ = -1;
  std::string baseURL_;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave just the helper and the test would go on.
#define REQUIRE_PLUGIN()                                              \
  do {                                                                \
    if (pluginBin().empty()) GTEST_SKIP() << "the plugin is not built"; \
  } while (0)

const std::string kWeatherTools = std::string(ORVANE_TOOLS_DIR) + "/orvane-turn/weather_tools.json";

// Each event's type, with runs of one type collapsed: the turn's shape.
std::vector<std::string> shape(const std::vector<std::string>& jsonLines) {
  std::vector<std::string> types;
  for (const std::string& l : jsonLines) {
    auto doc = json::Parse(l);
    // The bad line becomes the whole result, so the failed comparison shows it.
    if (!doc) return {"unreadable line: " + l};
    std::string type;
    for (const auto& [k, v] : doc->Root().Members) {
      if (k == "type") type = v.Text;
    }
    // Three text_delta events in a row give one entry, so the expected shape does not depend on
    // how the text was cut into pieces.
    if (types.empty() || types.back() != type) types.push_back(type);
  }
  return types;
}

TEST_F(Tools, JSONModeShowsEachRecordedTurn) {
  REQUIRE_PLUGIN();
  // One mock without --turn serves all the cases, so the recorded turn has to follow from the
  // request: the thinking budget and the tools are what differ.
  startMock({});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want;
    std::string wantEnd;
  };
  const Case cases[] = {
      {"text",
       {},
       {"message_start", "text_delta", "message_end"},
       R"({"type":"message_end","stop_reason":"end_turn","usage":{"input_tokens":18,"output_tokens":52}})"},
      {"thinking",
       {"--thinking-budget", "1024"},
       {"message_start", "thinking_delta", "thinking_end", "text_delta", "message_end"},
       R"({"type":"message_end","stop_reason":"end_turn","usage":{"input_tokens":22,"output_tokens":214}})"},
      {"tool use",
       {"--tools", kWeatherTools},
       {"message_start", "text_delta", "tool_call_start", "tool_call_delta", "tool_call_end", "message_end"},
       R"({"type":"message_end","stop_reason":"tool_use","usage":{"input_tokens":412,"output_tokens":89}})"},
      {"thinking and tool use",
       {"--thinking-budget", "1024", "--tools", kWeatherTools},
       {"message_start", "thinking_delta", "thinking_end", "text_delta", "tool_call_start", "tool_call_delta",
        "tool_call_end", "message_end"},
       R"({"type":"message_end","stop_reason":"tool_use","usage":{"input_tokens":436,"output_tokens":131}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--json", "--prompt", "hello"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = turn(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = lines(r.out);
    EXPECT_EQ(shape(got), c.want) << r.out;
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), c.wantEnd);
    // The plugin's log belongs on stderr; on stdout it would break shape, which parses each line
    // as JSON.
    EXPECT_NE(r.err.find("plugin [info] minimax provider initialized"), std::string::npos) << r.err;
  }
}

// The arguments arrive in pieces and every piece names its call.
TEST_F(Tools, ToolCallArgumentsReassemble) {
  REQUIRE_PLUGIN();
  startMock({"--turn", "tool_use"});
  Ran r = turn({"--json", "--prompt", "weather?"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string args;
  int deltas = 0;
  for (const std::string& l : lines(r.out)) {
    // The open-ended prefix picks the start, delta and end events alike, and each must carry the
    // id and the name.
    if (l.find(R"("type":"tool_call_)") == std::string::npos) continue;
    EXPECT_NE(l.find(R"("tool_call_id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","tool_name":"get_weather")"), std::string::npos)
        << l;
    auto doc = json::Parse(l);
    ASSERT_TRUE(doc);
    for (const auto& [k, v] : doc->Root().Members) {
      if (k == "partial_json") {
        args += v.Text;
        ++deltas;
      }
    }
  }
  // With a single delta the comparison below would say nothing about joining pieces.
  EXPECT_GT(deltas, 1);
  EXPECT_EQ(args, R"({"location": "Paris, France", "unit": "celsius"})");
}

// The same recorded turn as above, now in the form for people. stdout is a file here, so there are
// no colour codes and the arguments appear whole.
TEST_F(Tools, PlainModeRendersATurnForReading) {
  REQUIRE_PLUGIN();
  startMock({"--turn", "tool_use"});
  Ran r = turn({"--prompt", "weather?"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "I'll look up the current weather in Paris for you.\n"
            "\n"
            "tool call: get_weather (toolu_01T1x1fJ34qAmk2tNTrN7Up6)\n"
            "  arguments: {\"location\": \"Paris, France\", \"unit\": \"celsius\"}\n"
            "\n"
            "stop: tool_use  tokens: 412 in, 89 out\n");
}

TEST_F(Tools, FailuresGiveANonZeroStatus) {
  REQUIRE_PLUGIN();
  struct Case {
    const char* name;
    std::vector<std::string> mockArgs;
    std::string config;  // empty: the mock's
    std::vector<std::string> wantErr;
    std::string wantOut;
  };
  // The first two cases fail before any text, the third partway through an accepted stream, and
  // the last while the plugin is being initialised. The third keeps the text already shown, with a
  // line feed from closing its section.
  const Case cases[] = {
      {"error status", {"--status", "500"}, "", {"orvane/provider/stream: rpc error", "-> 500: ", "api_error"}, ""},
      {"rate limited", {"--status", "429"}, "", {"-> 429: ", "rate_limit_error"}, ""},
      {"error event", {"--turn", "overloaded"}, "", {"orvane-turn: stream error: overloaded_error: Overloaded"},
       "Paris in spring is mild and\n"},
      {"no api key", {}, "{}", {"initialize: rpc error", "api_key missing in"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startMock(c.mockArgs);
    // Has to follow startMock, which writes a working configuration of its own.
    if (!c.config.empty()) writeConfig(c.config);
    Ran r = turn({"--prompt", "hello"});
    EXPECT_EQ(r.status, 1);
    for (const std::string& want : c.wantErr) EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    EXPECT_EQ(r.out, c.wantOut);
    stopMock();
  }
}

TEST_F(Tools, InterruptShutsTheTurnDown) {
  REQUIRE_PLUGIN();
  // Slow enough that the turn is still streaming when the signal comes.
  startMock({"--pace-ms", "60000"});
  // A pipe in place of run's files, because the test must see the first event while the turn is
  // still running. The host is also started without timeout, so pid is the host itself and the
  // signal reaches it directly.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int errFd = ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = spawn({ORVANE_TURN_BIN, "--plugin", pluginBin(), "--json", "--prompt", "hello"}, env(), p[1], errFd);
  ::close(p[1]);
  ::close(errFd);
  ASSERT_GT(pid, 0);
  // The first event proves the turn is under way.
  EXPECT_EQ(readLine(p[0]), "{\"type\":\"message_start\"}\n");
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  // End of file arrives once no process holds the write end, so a process left behind with this
  // stdout would keep the test waiting here.
  std::string rest = readRest(p[0]);
  ::close(p[0]);
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  // 130 is 128 + 2, the usual status after SIGINT.
  EXPECT_EQ(exitCode(ws), 130);
  EXPECT_EQ(rest, "");
  const std::string err = slurp(dir_ / "err");
  // Checks the ending alone, since the plugin's log lines may come before it.
  EXPECT_TRUE(err.ends_with("orvane-turn: interrupted\n")) << err;
}

// A plugin that dies halfway: the host reports it and does not hang.
TEST_F(Tools, APluginThatDiesMidStreamIsReported) {
  const fs::path fake = dir_ / "dying-plugin";
  // A plugin in bash: it answers the first request, reads two more messages, sends one chunk and
  // exits with 3, leaving the stream request unanswered. LC_ALL=C makes bash count bytes, as
  // Content-Length does. The temporary stream closes with the statement; Linux refuses to execute
  // a file that is still open for writing.
  std::ofstream(fake) << R"(#!/usr/bin/env bash
export LC_ALL=C
frame() {
  local line len=0
  while IFS= read -r line; do
    line=${line%$'\r'}
    [ -z "$line" ] && break
    case $line in [Cc]ontent-[Ll]ength:*) len=${line#*:}; len=${len// /} ;; esac
  done
  IFS= read -r -N "$len" body || true
  [[ $body =~ \"id\":([0-9]+) ]] && id=${BASH_REMATCH[1]} || id=
}
send() { printf 'Content-Length: %d\r\n\r\n%s' "${#1}" "$1"; }
frame; send "{\"jsonrpc\":\"2.0\",\"id\":$id,\"result\":{}}"
frame  # initialized
frame  # the stream request
send '{"jsonrpc":"2.0","method":"orvane/provider/stream/chunk","params":{"stream_id":"s-1","event":{"type":"text_delta","text":"partial"}}}'
echo "dying-plugin: giving up" >&2
exit 3
)";
  fs::permissions(fake, fs::perms::owner_all);
  // The id must equal the "s-1" written into the script's chunk, so that the chunk belongs to this
  // turn.
  Ran r = run({ORVANE_TURN_BIN, "--plugin", fake.string(), "--stream-id", "s-1", "--prompt", "hello"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "partial\n");
  // Compared whole, so the order counts too: the plugin's own stderr, then the unanswered request,
  // then the exit status.
  EXPECT_EQ(r.err,
            "dying-plugin: giving up\n"
            "orvane-turn: orvane/provider/stream: the plugin stopped before answering\n"
            "orvane-turn: the plugin exited with status 3\n");

  // Here the plugin cannot be started at all, and the message names the path and the system's
  // reason.
  Ran missing = run({ORVANE_TURN_BIN, "--plugin", (dir_ / "absent").string(), "--prompt", "hello"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "orvane-turn: start \"" + (dir_ / "absent").string() + "\": No such file or directory\n");
}

TEST_F(Tools, PluginArguments) {
  REQUIRE_PLUGIN();
  Ran version = run({pluginBin(), "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "orvane-minimax-provider-plugin 0.1.0\n");
  EXPECT_EQ(version.err, "");

  Ran help = run({pluginBin(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const char* want : {"config.json", "api_key", "region", "base_url", "max_tokens_default"}) {
    EXPECT_NE(help.out.find(want), std::string::npos) << want;
  }

  // A wrong argument gives 2, apart from the 1 that the host's failed turns give, with a single
  // line on stderr that names the argument.
  Ran bad = run({pluginBin(), "--frobnicate"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(lines(bad.err).size(), 1u) << bad.err;
  EXPECT_NE(bad.err.find("--frobnicate"), std::string::npos) << bad.err;
}

// Speaks to the mock directly over HTTP, so it runs even where the plugin is not built.
TEST_F(Tools, MockWantsCredentialsAndAStreamingRequest) {
  startMock({"--turn", "text"});
  httplib::Client cli(baseURL_);
  const std::string body = R"({"model":"m","stream":true,"messages":[]})";
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string body;
    int wantStatus;
    std::string wantInBody;
  };
  // The first three cases fall short on credentials or the version header and get 401; the fourth
  // has both but does not ask for a stream and gets 400. The last meets each condition and must
  // reach the closing event.
  const Case cases[] = {
      {"no headers", {}, body, 401, R"("type":"authentication_error")"},
      {"empty bearer", {{"authorization", "Bearer "}, {"anthropic-version", "2023-06-01"}}, body, 401, "bearer"},
      {"no version", {{"authorization", "Bearer k"}}, body, 401, "anthropic-version"},
      {"not streaming",
       {{"authorization", "Bearer k"}, {"anthropic-version", "2023-06-01"}},
       R"({"stream":false})",
       400,
       R"("type":"invalid_request_error")"},
      {"streaming",
       {{"authorization", "Bearer k"}, {"anthropic-version", "2023-06-01"}},
       body,
       200,
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = cli.Post("/v1/messages", c.headers, c.body, "application/json");
    // The result is empty when the connection itself fails, so it is checked before being
    // dereferenced.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.wantStatus);
    EXPECT_NE(res->body.find(c.wantInBody), std::string::npos) << res->body;
    EXPECT_EQ(res->get_header_value("content-type"), c.wantStatus == 200 ? "text/event-stream" : "application/json");
  }
  // The log names requests, never a credential.
  stopMock();
  const std::string log = slurp(dir_ / "mock.log");
  EXPECT_NE(log.find("POST /v1/messages -> 200"), std::string::npos) << log;
  EXPECT_EQ(log.find("Bearer"), std::string::npos) << log;
}

}  // namespace
