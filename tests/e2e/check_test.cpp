// `--check` as a user runs it: the built program against the Messages API
// mock (tools/mock-messages-api), a fake proxy and sockets that refuse or
// never answer, each step's line and the exit status checked.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/fields.h"
#include "tests/e2e/api_server.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/host.h"
#include "tests/support/certs.h"
#include "tests/support/ports.h"
#include "tests/support/fake_proxy.h"

extern char** environ;

namespace e2e {
namespace {

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new support::NetworkEnvironment);

// Only a broken program or mock gets near these.
constexpr auto kRunBound = std::chrono::seconds(60);
constexpr auto kMockStartBound = std::chrono::seconds(30);

using Env = std::map<std::string, std::string>;

// Starts argv with stdout and stderr on pipes; env is laid over this
// process's environment, an empty value unsetting the variable.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, int& outFd, int& errFd) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);

  Env all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (size_t eq = kv.find('='); eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      all.erase(k);
    } else {
      all[k] = v;
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : all) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return -1;
  }
  outFd = outPipe[0];
  errFd = errPipe[0];
  return pid;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// One step as printed: "<result>  <step>  <message>", then perhaps
// "      fix: <fix>".
struct Step {
  std::string result, step, message, fix;
};

struct Ran {
  int status = -1;
  std::string out, err;
  std::vector<Step> steps;

  const Step& Get(std::string_view name) const {
    for (const Step& s : steps) {
      if (s.step == name) return s;
    }
    static const Step none{"(absent)", "", "", ""};
    return none;
  }
};

std::vector<Step> parseSteps(const std::string& out) {
  std::vector<Step> steps;
  for (const std::string& line : splitLines(out)) {
    constexpr std::string_view kFix = "      fix: ";
    if (line.starts_with(kFix) && !steps.empty()) {
      steps.back().fix = line.substr(kFix.size());
      continue;
    }
    Step s;
    s.result = line.substr(0, line.find(' '));
    if (line.size() > 16) {
      s.step = line.substr(6, line.find(' ', 6) - 6);
      s.message = line.substr(16);
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

// Runs the plugin with args to its end. Whatever the test checks, the key
// must never have been written.
Ran runPlugin(const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> argv{PluginPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran r;
  int outFd = -1, errFd = -1;
  pid_t pid = spawn(argv, env, outFd, errFd);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + kRunBound;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the check did not end in time";
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.steps = parseSteps(r.out);
  EXPECT_EQ(r.out.find(kAPIKey), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(kAPIKey), std::string::npos) << r.err;
  return r;
}

// The Messages API mock as a child process, on a port of its own.
class MockAPI {
 public:
  explicit MockAPI(std::vector<std::string> args) {
    std::vector<std::string> argv{ORVANE_MOCK_PATH, "--port", "0", "--pace-ms", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, {}, out_, err_);
    if (pid_ < 0) {
      ADD_FAILURE() << "cannot start the mock";
      return;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kMockStartBound;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    constexpr std::string_view kListening = "listening on ";
    if (!line.starts_with(kListening)) {
      ADD_FAILURE() << "the mock did not start: " << line;
      return;
    }
    url_ = line.substr(kListening.size(), line.find('\n') - kListening.size());
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~MockAPI() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  MockAPI(const MockAPI&) = delete;
  MockAPI& operator=(const MockAPI&) = delete;

  // "https://127.0.0.1:PORT"
  const std::string& URL() const { return url_; }
  std::string Port() const { return url_.substr(url_.rfind(':') + 1); }

  // The request lines logged so far; each is logged before it is answered.
  std::vector<std::string> Log() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      log_.append(buf, static_cast<size_t>(n));
    }
    return splitLines(log_);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string url_;
  std::string log_;
};

using support::ClosedPort;
using support::SilentPort;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

class CheckTest : public ::testing::Test {
 protected:
  // A configuration holding the tests' key and these members, mode 600.
  std::unique_ptr<Profile> profile(const std::string& members) {
    auto p = std::make_unique<Profile>(R"({"api_key":")" + std::string(kAPIKey) + "\"" +
                                       (members.empty() ? "" : "," + members) + "}");
    ::chmod(p->ConfigPath().c_str(), 0600);
    return p;
  }
  static std::string baseURL(std::string_view url) { return R"("base_url":")" + std::string(url) + "\""; }

  // The environment of every run: this profile, the tests' authority, and
  // none of the network variables a developer's shell may have set.
  static Env env(const Profile& p, Env extra = {}) {
    Env e{{"ORVANE_PROFILE_ROOT", p.Root()},
          {"SSL_CERT_FILE", support::TestCerts().CAFile},
          {"SSL_CERT_DIR", ""},
          {"https_proxy", ""},
          {"HTTPS_PROXY", ""},
          {"http_proxy", ""},
          {"all_proxy", ""},
          {"ALL_PROXY", ""},
          {"no_proxy", ""},
          {"NO_PROXY", ""},
          {"ORVANE_CHECK_TIMEOUT_MS", ""}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // The mock on HTTPS with the loopback certificate, serving under
  // /anthropic as MiniMax does.
  static std::vector<std::string> tlsMock(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--tls", support::TestCerts().ServerCert, support::TestCerts().ServerKey,
                                  "--base-path", "/anthropic"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

TEST_F(CheckTest, PassesAgainstTheMock) {
  MockAPI mock(tlsMock());
  auto p = profile(baseURL(mock.URL() + "/anthropic"));
  Ran r = runPlugin({"--check"}, env(*p));
  ASSERT_EQ(r.steps.size(), 5u) << r.out;
  const char* names[] = {"config", "key", "endpoint", "route", "request"};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(r.steps[i].step, names[i]);
    EXPECT_EQ(r.steps[i].result, "ok") << r.out;
    EXPECT_EQ(r.steps[i].fix, "");
  }
  EXPECT_EQ(r.Get("config").message, p->ConfigPath() + ": found, readable, valid (profile root " + p->Root() +
                                         ", from ORVANE_PROFILE_ROOT)");
  EXPECT_EQ(r.Get("key").message, "api_key present");
  EXPECT_EQ(r.Get("endpoint").message, "base_url " + mock.URL() + "/anthropic: requests go to " + mock.URL() +
                                           "/anthropic/v1/messages");
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  const std::string systemDir = curl->capath != nullptr ? std::string(curl->capath) + " (system)" : "none";
  EXPECT_EQ(r.Get("route").message, "direct (no proxy variable set); trust: CA file " + support::TestCerts().CAFile +
                                        " (SSL_CERT_FILE), CA directory " + systemDir);
  const std::string& req = r.Get("request").message;
  EXPECT_TRUE(req.starts_with("MiniMax-M2.7 answered (connect ")) << req;
  for (const char* phase : {"connect ", ", TLS ", ", headers ", ", first event "}) {
    EXPECT_TRUE(contains(req, phase)) << phase << " in " << req;
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto log = mock.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(contains(log[0], R"(POST /anthropic/v1/messages -> 200 turn "text")")) << log[0];
  EXPECT_TRUE(contains(log[0], R"(model "MiniMax-M2.7")")) << log[0];
}

TEST_F(CheckTest, JSONGivesOneObjectPerStep) {
  MockAPI mock(tlsMock());
  auto p = profile(baseURL(mock.URL() + "/anthropic"));
  Ran r = runPlugin({"--check", "--json"}, env(*p));
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  std::vector<json::Object> objects;
  for (const std::string& l : lines) {
    json::Value v;
    ASSERT_TRUE(json::Unmarshal(l, v)) << l;
    ASSERT_NE(v.Get<json::Object>(), nullptr) << l;
    objects.push_back(*v.Get<json::Object>());
  }
  auto text = [](const json::Object& o, const char* key) {
    auto it = o.find(key);
    const std::string* s = it == o.end() ? nullptr : it->second.Get<std::string>();
    return s == nullptr ? std::string("(absent)") : *s;
  };
  const char* names[] = {"config", "key", "endpoint", "route", "request"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(text(objects[i], "step"), names[i]);
    EXPECT_EQ(text(objects[i], "result"), "ok");
    EXPECT_EQ(objects[i].count("fix"), 0u) << lines[i];
  }
  EXPECT_TRUE(lines[0].starts_with(R"({"step":"config","result":"ok","message":)")) << lines[0];
  EXPECT_EQ(text(objects[0], "config_mode"), "0600");
  EXPECT_EQ(text(objects[1], "key"), "present");
  EXPECT_EQ(text(objects[2], "url"), mock.URL() + "/anthropic/v1/messages");
  EXPECT_EQ(text(objects[3], "route"), "direct");
  EXPECT_EQ(text(objects[3], "ca_file_from"), "SSL_CERT_FILE");
  EXPECT_EQ(text(objects[4], "model"), "MiniMax-M2.7");
  for (const char* phase : {"connect_us", "tls_us", "headers_us", "first_event_us"}) {
    auto it = objects[4].find(phase);
    EXPECT_TRUE(it != objects[4].end()) << phase << " in " << lines[4];
  }
}

TEST_F(CheckTest, ServiceAnswersGiveTheirLine) {
  struct Case {
    const char* name;
    std::vector<std::string> mockArgs;
    std::string path;  // after the mock's URL in base_url
    const char* wantResult;
    std::string wantMessage;  // the message's beginning
    const char* wantFix;      // a part of the fix
    int wantStatus;
  };
  const Case cases[] = {
      {"401: the key was refused", {"--status", "401"}, "/anthropic", "fail",
       "the key was refused: 401 authentication_error: mock answers every request with status 401 (connect ",
       "\"region\": \"cn\"", 1},
      {"403: the key was refused", {"--status", "403"}, "/anthropic", "fail",
       "the key was refused: 403 permission_error: ", "set base_url", 1},
      {"404: the path is wrong", {}, "", "fail",
       "the path is wrong: POST https://127.0.0.1:PORT/v1/messages answered 404 not_found_error: no route for POST "
       "/v1/messages (connect ",
       "/anthropic", 1},
      {"429: busy, not a fault", {"--status", "429"}, "/anthropic", "warn",
       "the service is busy: 429 rate_limit_error: mock answers every request with status 429; this is not a "
       "configuration fault",
       "try again", 0},
      {"529: busy, not a fault", {"--status", "529"}, "/anthropic", "warn", "the service is busy: 529 overloaded_error",
       "try again", 0},
      {"500: refused", {"--status", "500"}, "/anthropic", "fail", "the service refused the request: 500 api_error",
       "service's message", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockAPI mock(tlsMock(c.mockArgs));
    auto p = profile(baseURL(mock.URL() + c.path));
    Ran r = runPlugin({"--check"}, env(*p));
    const Step& req = r.Get("request");
    std::string want = c.wantMessage;
    if (size_t at = want.find("PORT"); at != std::string::npos) want.replace(at, 4, mock.Port());
    EXPECT_EQ(req.result, c.wantResult) << r.out;
    EXPECT_TRUE(req.message.starts_with(want)) << req.message;
    EXPECT_TRUE(contains(req.fix, c.wantFix)) << req.fix;
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(mock.Log().size(), 1u);
  }
}

TEST_F(CheckTest, NetworkFailuresGiveTheirLine) {
  SilentPort silent;
  const int refused = ClosedPort();
  struct Case {
    const char* name;
    std::string baseURL;
    Env extra;
    std::string wantMessage;
    const char* wantFix;
  };
  const Case cases[] = {
      {"the name does not resolve", "https://nonexistent.invalid/anthropic", {},
       "could not resolve the server's name: Could not resolve host: nonexistent.invalid", "DNS"},
      {"nothing listens", "https://127.0.0.1:" + std::to_string(refused) + "/anthropic", {},
       "could not connect to the server: Failed to connect to 127.0.0.1 port " + std::to_string(refused),
       "firewall"},
      {"the server never answers", "https://127.0.0.1:" + std::to_string(silent.Port()) + "/anthropic",
       {{"ORVANE_CHECK_TIMEOUT_MS", "300"}}, "timed out: no answer within 0.3 s", "does not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = profile(baseURL(c.baseURL));
    Ran r = runPlugin({"--check"}, env(*p, c.extra));
    ASSERT_EQ(r.steps.size(), 5u) << r.out;
    EXPECT_EQ(r.Get("route").result, "ok");
    const Step& req = r.Get("request");
    EXPECT_EQ(req.result, "fail") << r.out;
    EXPECT_TRUE(req.message.starts_with(c.wantMessage)) << req.message;
    EXPECT_TRUE(contains(req.fix, c.wantFix)) << req.fix;
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(silent.Connected());
}

TEST_F(CheckTest, ProxyRoutesGiveTheirLine) {
  // The mock stands in for a host of another name, reached only through
  // the proxy; its certificate is issued for that name by the tests'
  // authority.
  MockAPI mock({"--tls", support::TestCerts().WrongNameCert, support::TestCerts().WrongNameKey});
  const std::string base = "https://wrong.example/anthropic";
  auto p = profile(baseURL(base));
  const int port = std::stoi(mock.Port());
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(ClosedPort());

  {
    SCOPED_TRACE("through the tunnel");
    auto proxy = support::FakeProxy::TunnellingTo(port);
    Ran r = runPlugin({"--check"}, env(*p, {{"https_proxy", proxy.URL()}}));
    EXPECT_EQ(r.Get("route").result, "ok");
    EXPECT_TRUE(r.Get("route").message.starts_with("through the proxy " + proxy.URL() + " (from https_proxy); "))
        << r.Get("route").message;
    EXPECT_EQ(r.Get("request").result, "ok") << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(proxy.Requests(), std::vector<std::string>{"CONNECT wrong.example:443 HTTP/1.1"});
  }
  {
    SCOPED_TRACE("a TLS-inspecting proxy whose authority is not trusted");
    auto proxy = support::FakeProxy::TunnellingTo(port);
    Ran r = runPlugin({"--check"},
                      env(*p, {{"HTTPS_PROXY", proxy.URL()}, {"SSL_CERT_FILE", support::TestCerts().SelfSignedCert}}));
    const Step& req = r.Get("request");
    EXPECT_EQ(req.result, "fail") << r.out;
    EXPECT_TRUE(req.message.starts_with("the certificate of wrong.example is not trusted: SSL certificate problem: "))
        << req.message;
    EXPECT_TRUE(contains(req.fix, "point SSL_CERT_FILE at that CA's certificate")) << req.fix;
    EXPECT_EQ(r.status, 1);
  }
  {
    SCOPED_TRACE("the proxy refuses the tunnel");
    auto proxy = support::FakeProxy::Refusing(403);
    Ran r = runPlugin({"--check"}, env(*p, {{"all_proxy", proxy.URL()}}));
    EXPECT_TRUE(r.Get("route").message.starts_with("through the proxy " + proxy.URL() + " (from all_proxy)"));
    const Step& req = r.Get("request");
    EXPECT_EQ(req.result, "fail") << r.out;
    EXPECT_TRUE(req.message.starts_with("the proxy " + proxy.URL() +
                                        " refused the tunnel to wrong.example (CONNECT answered 403)"))
        << req.message;
    EXPECT_TRUE(contains(req.fix, "no_proxy")) << req.fix;
    EXPECT_EQ(r.status, 1);
  }
  {
    SCOPED_TRACE("the proxy wants credentials");
    auto proxy = support::FakeProxy::Refusing(407);
    Ran r = runPlugin({"--check"}, env(*p, {{"https_proxy", proxy.URL()}}));
    EXPECT_TRUE(r.Get("request").message.starts_with("the proxy " + proxy.URL() + " wants credentials"))
        << r.Get("request").message;
    EXPECT_TRUE(contains(r.Get("request").fix, "http://user:password@host:port"));
    EXPECT_EQ(r.status, 1);
  }
  {
    SCOPED_TRACE("no proxy listens there");
    Ran r = runPlugin({"--check"}, env(*p, {{"https_proxy", unreachable}}));
    EXPECT_TRUE(r.Get("request").message.starts_with("could not reach the proxy " + unreachable + ": "))
        << r.Get("request").message;
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(mock.Log().size(), 1u);  // only the tunnel reached it
}

TEST_F(CheckTest, OfflineSendsNothing) {
  SilentPort direct;
  SilentPort proxyPort;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort.Port());
  struct Case {
    const char* name;
    std::string baseURL;
    std::string wantRoute;
  };
  const Case cases[] = {
      {"direct", "https://127.0.0.1:" + std::to_string(direct.Port()) + "/anthropic",
       "direct: 127.0.0.1 is loopback, never proxied (https_proxy not used); trust: "},
      {"through a proxy", "https://api.example.com/anthropic",
       "through the proxy " + proxy + " (from https_proxy); trust: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = profile(baseURL(c.baseURL));
    Ran r = runPlugin({"--check", "--offline"}, env(*p, {{"https_proxy", proxy}}));
    ASSERT_EQ(r.steps.size(), 4u) << r.out;
    EXPECT_EQ(r.steps.back().step, "route");
    EXPECT_TRUE(r.Get("route").message.starts_with(c.wantRoute)) << r.Get("route").message;
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_FALSE(direct.Connected());
  EXPECT_FALSE(proxyPort.Connected());
}

TEST_F(CheckTest, ConfigurationFailuresGiveInitsMessages) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // absent: no file
    bool directory;                      // a directory where the file should be
    const char* configResult;
    std::string configMessage;  // the beginning; PATH stands for the file
    const char* keyResult;
    std::string keyMessage;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false, "fail", "PATH: no such file (profile root ", "fail",
       "minimax: api_key missing in PATH"},
      {"no key", "{}", false, "ok", "PATH: found, readable, valid", "fail", "minimax: api_key missing in PATH"},
      {"empty key", R"({"api_key":""})", false, "ok", "PATH: found, readable, valid", "fail",
       "minimax: api_key missing in PATH"},
      {"not JSON", "{", false, "fail", "parse PATH: ", "skip", "not checked: the configuration could not be read"},
      {"a wrong type", R"({"api_key":"k","max_tokens_default":"many"})", false, "fail", "parse PATH: ", "skip",
       "not checked"},
      {"a directory", std::nullopt, true, "fail", "read PATH: ", "skip", "not checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p(c.content);
    if (c.content) ::chmod(p.ConfigPath().c_str(), 0600);
    if (c.directory) std::filesystem::create_directories(p.ConfigPath());
    auto subst = [&](std::string s) {
      for (size_t at = s.find("PATH"); at != std::string::npos; at = s.find("PATH", at)) {
        s.replace(at, 4, p.ConfigPath());
      }
      return s;
    };
    Ran r = runPlugin({"--check"}, env(p));
    ASSERT_EQ(r.steps.size(), 5u) << r.out;
    EXPECT_EQ(r.Get("config").result, c.configResult) << r.out;
    EXPECT_TRUE(r.Get("config").message.starts_with(subst(c.configMessage))) << r.Get("config").message;
    EXPECT_EQ(r.Get("key").result, c.keyResult);
    EXPECT_TRUE(r.Get("key").message.starts_with(subst(c.keyMessage))) << r.Get("key").message;
    for (const Step& s : r.steps) {
      if (s.result == "fail") {
        EXPECT_NE(s.fix, "") << s.step;
      }
    }
    EXPECT_EQ(r.Get("request").result, "skip");
    EXPECT_EQ(r.Get("request").message, "not sent: fix the failures above first");
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(CheckTest, AFileOthersCanReadWarnsAndTheCheckGoesOn) {
  MockAPI mock(tlsMock());
  auto p = profile(baseURL(mock.URL() + "/anthropic"));
  ::chmod(p->ConfigPath().c_str(), 0644);
  Ran r = runPlugin({"--check"}, env(*p));
  const Step& config = r.Get("config");
  EXPECT_EQ(config.result, "warn");
  EXPECT_TRUE(config.message.starts_with(p->ConfigPath() +
                                         ": found, readable, valid, but other users can read it (mode 0644) and it "
                                         "holds your key"))
      << config.message;
  EXPECT_EQ(config.fix, "chmod 600 " + p->ConfigPath());
  EXPECT_EQ(r.Get("request").result, "ok");
  EXPECT_EQ(r.status, 0);
}

TEST_F(CheckTest, EndpointAndRouteProblemsAreFoundOffline) {
  const std::string notPEM = support::TestCerts().Dir + "/not-a-pem";
  std::ofstream(notPEM) << "not a certificate\n";
  struct Case {
    const char* name;
    std::string members;
    Env extra;
    const char* step;
    const char* wantResult;
    std::string wantMessage;  // a part of it
    std::string wantFix;      // a part of it
    int wantStatus;
  };
  const Case cases[] = {
      {"MiniMax's host without its path", baseURL("https://api.minimax.io"), {}, "endpoint", "warn",
       "requests go to https://api.minimax.io/v1/messages, but MiniMax answers under the path /anthropic",
       "set base_url to https://api.minimax.io/anthropic", 0},
      {"the other host with a wrong path", baseURL("https://API.MiniMaxi.com/v1/"), {}, "endpoint", "warn",
       "MiniMax answers under the path /anthropic", "set base_url to https://api.minimaxi.com/anthropic", 0},
      {"MiniMax's host with its path", baseURL("https://api.minimax.io/anthropic/"), {}, "endpoint", "ok",
       "base_url https://api.minimax.io/anthropic/: requests go to https://api.minimax.io/anthropic/v1/messages", "",
       0},
      {"region cn", R"("region":"cn")", {}, "endpoint", "ok",
       "region \"cn\" (mainland China): requests go to https://api.minimaxi.com/anthropic/v1/messages", "", 0},
      {"region CN", R"("region":"CN")", {}, "endpoint", "warn",
       "region \"CN\" (international): requests go to https://api.minimax.io/anthropic/v1/messages: only \"cn\"",
       "\"region\": \"cn\"", 0},
      {"base_url wins over region", R"("region":"cn",)" + baseURL("https://gw.example/anthropic"), {}, "endpoint",
       "ok", "base_url https://gw.example/anthropic (region \"cn\" is not used)", "", 0},
      {"an unusable base_url", baseURL("ftp://files.example"), {}, "endpoint", "fail",
       "base_url ftp://files.example: not a usable URL: unsupported protocol scheme \"ftp\"", "set base_url", 1},
      {"no_proxy exempts the host", baseURL("https://gw.example/anthropic"),
       {{"https_proxy", "http://proxy.example:3128"}, {"NO_PROXY", "localhost, .example"}}, "route", "ok",
       "direct: NO_PROXY entry \".example\" covers gw.example (https_proxy not used)", "", 0},
      {"a proxy's password is masked", baseURL("https://gw.example/anthropic"),
       {{"https_proxy", "http://ann:s3cret@proxy.example:3128"}}, "route", "ok",
       "through the proxy http://ann:***@proxy.example:3128 (from https_proxy)", "", 0},
      {"plain http needs no trust", baseURL("http://gw.example"), {{"SSL_CERT_FILE", notPEM}}, "route", "ok",
       "direct (no proxy variable set); trust: not used (plain http)", "", 0},
      {"SSL_CERT_FILE is not a PEM file", baseURL("https://gw.example"), {{"SSL_CERT_FILE", notPEM}}, "route",
       "fail", "trust: CA file " + notPEM + " (SSL_CERT_FILE)", "point SSL_CERT_FILE at a PEM file", 1},
      {"SSL_CERT_DIR is not a directory", baseURL("https://gw.example"), {{"SSL_CERT_DIR", notPEM}}, "route", "warn",
       "CA directory " + notPEM + " (SSL_CERT_DIR): SSL_CERT_DIR is not a directory", "unset it", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = profile(c.members);
    Ran r = runPlugin({"--check", "--offline"}, env(*p, c.extra));
    ASSERT_EQ(r.steps.size(), 4u) << r.out;
    const Step& s = r.Get(c.step);
    EXPECT_EQ(s.result, c.wantResult) << r.out;
    EXPECT_TRUE(contains(s.message, c.wantMessage)) << s.message;
    EXPECT_TRUE(contains(s.fix, c.wantFix)) << s.fix;
    if (c.wantFix.empty()) {
      EXPECT_EQ(s.fix, "");
    }
    EXPECT_EQ(r.status, c.wantStatus);
  }
}

// A stream that begins and never ends is cut by the time limit, which
// says how far it got.
TEST_F(CheckTest, AStreamThatNeverEndsTimesOutSayingHowFarItGot) {
  APIServer api;
  api.SetScript([](const std::string&) { return Script::Held(SSE({kWholeTurn[0]})); });
  auto p = profile(baseURL(api.URL()));
  Ran r = runPlugin({"--check"}, env(*p, {{"ORVANE_CHECK_TIMEOUT_MS", "300"}}));
  const Step& req = r.Get("request");
  EXPECT_EQ(req.result, "fail");
  EXPECT_TRUE(req.message.starts_with("timed out: the stream began, but did not finish within 0.3 s (connect "))
      << req.message;
  EXPECT_TRUE(contains(req.message, ", first event ")) << req.message;
  EXPECT_TRUE(contains(req.fix, "holding the stream back")) << req.fix;
  EXPECT_EQ(r.status, 1);
}

// The in-process server records what arrives and can echo the key back.
TEST_F(CheckTest, TheRequestIsOneTokenAndAnEchoedKeyIsNeverShown) {
  APIServer api;
  api.SetScript([](const std::string&) { return Script::Events(SSE(kWholeTurn)); });
  auto p = profile(baseURL(api.URL()));
  Ran ok = runPlugin({"--check"}, env(*p));
  EXPECT_EQ(ok.status, 0) << ok.out;
  ASSERT_EQ(api.Requests().size(), 1u);
  EXPECT_EQ(api.Requests()[0],
            R"({"model":"MiniMax-M2.7","messages":[{"role":"user","content":[{"text":"Reply with one word.","type":"text"}]}],"max_tokens":1,"stream":true})");

  api.SetScript([](const std::string&) {
    return Script::Failed(401, R"({"type":"error","error":{"type":"authentication_error","message":"key )" +
                                   std::string(kAPIKey) + R"( is not valid"}})");
  });
  for (const char* mode : {"--json", ""}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args{"--check"};
    if (*mode != '\0') args.push_back(mode);
    Ran refused = runPlugin(args, env(*p));  // fails the test if the key shows
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.out, "key [redacted] is not valid")) << refused.out;
  }
}

TEST_F(CheckTest, BadArgumentsAreRefused) {
  auto p = profile("");
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  };
  const Case cases[] = {
      {{"--offline"}, "--offline goes with --check"},
      {{"--check", "--frobnicate"}, "unexpected argument \"--frobnicate\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantErr);
    Ran r = runPlugin(c.args, env(*p));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, c.wantErr)) << r.err;
  }
  Ran r = runPlugin({"--check"}, env(*p, {{"ORVANE_CHECK_TIMEOUT_MS", "0"}}));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "ORVANE_CHECK_TIMEOUT_MS must be a whole number of milliseconds")) << r.err;
}

}  // namespace
}  // namespace e2e
